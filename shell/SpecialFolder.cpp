/*
 * Maps each special folder to its CSIDL value and to its name through one constant table. Both
 * lookups use the enumerator itself as the index and check the range first, so a stored ordinal
 * that is too large gets the SF_FILESYSTEMFOLDER answer instead of a read past the end.
 */
#include "shell/SpecialFolder.h"

#include <array>

namespace densora::shell {

namespace {

struct Entry {
    std::string_view name;
    std::uint32_t csidl;
};

// Row n belongs to the enumerator with ordinal n, whatever its CSIDL: SF_CONTROLS is 2 and finds
// 0x03. The array size rejects surplus rows, but a forgotten one would silently leave a zeroed
// entry at the end.
constexpr std::array<Entry, kSpecialFolderCount> kFolders = {{
    {"SF_FILESYSTEMFOLDER", 0x11},
    {"SF_BITBUCKET", 0x0A},
    {"SF_CONTROLS", 0x03},
    {"SF_DESKTOP", 0x00},
    {"SF_DESKTOPDIRECTORY", 0x10},
    {"SF_DRIVES", 0x11},
    {"SF_FONTS", 0x14},
    {"SF_NETHOOD", 0x13},
    {"SF_NETWORK", 0x12},
    {"SF_PERSONAL", 0x05},
    {"SF_PRINTERS", 0x04},
    {"SF_PROGRAMS", 0x02},
    {"SF_RECENT", 0x08},
    {"SF_SENDTO", 0x09},
    {"SF_STARTMENU", 0x0B},
    {"SF_STARTUP", 0x07},
    {"SF_TEMPLATES", 0x15},
    {"SF_FAVORITES", 0x06},
    {"SF_COMMON_STARTMENU", 0x16},
    {"SF_COMMON_STARTUP", 0x18},
    {"SF_COMMON_DESKTOPDIRECTORY", 0x19},
    {"SF_APPDATA", 0x1A},
    {"SF_PRINTHOOD", 0x1B},
    {"SF_COMMON_FAVORITES", 0x1F},
    {"SF_INTERNET_CACHE", 0x20},
    {"SF_COOKIES", 0x21},
    {"SF_HISTORY", 0x22},
    {"SF_COMMON_PROGRAMS", 0x17},
    {"SF_ALTSTARTUP", 0x1D},
    {"SF_COMMON_APPDATA", 0x23},
    {"SF_COMMON_DOCUMENTS", 0x2E},
    {"SF_INTERNET", 0x01},
    {"SF_LOCAL_APPDATA", 0x1C},
    {"SF_MYPICTURES", 0x27},
    {"SF_PROGRAM_FILES", 0x26},
    {"SF_SYSTEM", 0x25},
    {"SF_PROGRAM_FILES_COMMON", 0x2B},
}};

} // namespace

std::uint32_t CsidlOf(TVoxShellFolder folder) noexcept
{
    return folder < kSpecialFolderCount ? kFolders[folder].csidl : 0x11;
}

std::string_view SpecialFolderName(TVoxShellFolder folder) noexcept
{
    return folder < kSpecialFolderCount ? kFolders[folder].name : std::string_view("SF_FILESYSTEMFOLDER");
}

} // namespace densora::shell
