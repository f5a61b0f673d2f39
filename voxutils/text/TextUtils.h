#pragma once
// Small text routines shared by the list printout, the window, the settings
// hive, the version lookup and the command-line report.
#include <cstddef>
#include <string>
#include <string_view>

// The part of Text before the first Ch; all of Text when Ch does not occur.
// Used to cut a text at an embedded NUL, which the platform list may carry.
[[nodiscard]] std::string TextBeforeChar(std::string_view Text, char Ch);
[[nodiscard]] std::u16string TextBeforeChar(std::u16string_view Text, char16_t Ch);

// UTF-8 read strictly: no overlong forms, surrogates or values past U+10FFFF.
// Length of the valid sequence starting at s[i], or 0 when s[i] starts none.
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) noexcept;
// Where s[i] starts no valid sequence: how many bytes one replacement
// character stands for, the lead and the continuation bytes that could still
// have belonged to it (the "maximal subpart"); at least 1.
[[nodiscard]] std::size_t Utf8InvalidRunLength(std::string_view s, std::size_t i) noexcept;
// One code point (up to U+10FFFF) appended as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);
