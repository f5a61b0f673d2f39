#pragma once
// The user's folders after the XDG base directory and user-dirs conventions.
// Read from the environment at each call, so a changed HOME or XDG_* variable
// takes effect at once. Results are paths without a trailing "/", empty when
// the folder cannot be named.
#include "platform/XdgBase.h"

#include <string>
#include <string_view>

namespace densora::shell::xdg {

using densora::platform::CacheHome;
using densora::platform::ConfigHome;
using densora::platform::DataHome;
using densora::platform::HomeDir;

// One entry of $XDG_CONFIG_HOME/user-dirs.dirs, by its short name (DESKTOP,
// DOCUMENTS, PICTURES, TEMPLATES …). A missing entry gives ~/Desktop for the
// desktop and empty for the others; an entry set to the home folder itself
// means "switched off" and gives empty too (the desktop excepted).
[[nodiscard]] std::string UserDir(std::string_view name);

// The freedesktop trash of the home volume: $XDG_DATA_HOME/Trash/files.
[[nodiscard]] std::string TrashFilesDir();

// Parses the text of a user-dirs.dirs file for one entry; exposed for tests.
// Empty when the entry is missing or malformed.
[[nodiscard]] std::string ParseUserDirsEntry(std::string_view fileText, std::string_view name, const std::string& home);

} // namespace densora::shell::xdg
