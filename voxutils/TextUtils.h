#pragma once
// Small text routines shared by the list printout and the window.
#include <string>
#include <string_view>

// The part of Text before the first Ch; all of Text when Ch does not occur.
// Used to cut a text at an embedded NUL, which the platform list may carry.
[[nodiscard]] std::string TextBeforeChar(std::string_view Text, char Ch);
[[nodiscard]] std::u16string TextBeforeChar(std::u16string_view Text, char16_t Ch);
