#pragma once
// The special folders of the shell, in their fixed order (the ordinals are
// stored and compared, so the order never changes).
#include <cstdint>
#include <string_view>

namespace densora::shell {

enum TVoxShellFolder : std::uint8_t {
    SF_FILESYSTEMFOLDER,
    SF_BITBUCKET,
    SF_CONTROLS,
    SF_DESKTOP,
    SF_DESKTOPDIRECTORY,
    SF_DRIVES,
    SF_FONTS,
    SF_NETHOOD,
    SF_NETWORK,
    SF_PERSONAL,
    SF_PRINTERS,
    SF_PROGRAMS,
    SF_RECENT,
    SF_SENDTO,
    SF_STARTMENU,
    SF_STARTUP,
    SF_TEMPLATES,
    SF_FAVORITES,
    SF_COMMON_STARTMENU,
    SF_COMMON_STARTUP,
    SF_COMMON_DESKTOPDIRECTORY,
    SF_APPDATA,
    SF_PRINTHOOD,
    SF_COMMON_FAVORITES,
    SF_INTERNET_CACHE,
    SF_COOKIES,
    SF_HISTORY,
    SF_COMMON_PROGRAMS,
    SF_ALTSTARTUP,
    SF_COMMON_APPDATA,
    SF_COMMON_DOCUMENTS,
    SF_INTERNET,
    SF_LOCAL_APPDATA,
    SF_MYPICTURES,
    SF_PROGRAM_FILES,
    SF_SYSTEM,
    SF_PROGRAM_FILES_COMMON,
};

inline constexpr int kSpecialFolderCount = SF_PROGRAM_FILES_COMMON + 1;

// The platform's CSIDL value of a special folder (SF_FILESYSTEMFOLDER has
// none and answers with that of SF_DRIVES, which stands in for it).
[[nodiscard]] std::uint32_t CsidlOf(TVoxShellFolder folder) noexcept;
// "SF_DESKTOP" and so on.
[[nodiscard]] std::string_view SpecialFolderName(TVoxShellFolder folder) noexcept;

} // namespace densora::shell
