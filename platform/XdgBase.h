#pragma once
// The user's base folders after the XDG base-directory convention, read from
// the environment at each call. Paths come without a trailing "/"; empty when
// the folder cannot be named.
#include <string>

namespace densora::platform {

// path without trailing "/" ("/" itself stays).
[[nodiscard]] std::string StripTrailingSlashes(std::string path);

// $HOME when set, else the password database's home of the user.
[[nodiscard]] std::string HomeDir();
[[nodiscard]] std::string ConfigHome(); // $XDG_CONFIG_HOME or ~/.config
[[nodiscard]] std::string DataHome();   // $XDG_DATA_HOME or ~/.local/share
[[nodiscard]] std::string CacheHome();  // $XDG_CACHE_HOME or ~/.cache
[[nodiscard]] std::string StateHome();  // $XDG_STATE_HOME or ~/.local/state

} // namespace densora::platform
