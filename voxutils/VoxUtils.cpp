#include "voxutils/VoxUtils.h"

#include <sys/stat.h>

// Placeholder bodies for compression and privileges; the platform layer's
// real switches replace them.
bool SetCompression(const std::string&, bool) { return false; }
bool SetFolderCompression(const std::string&, bool, bool) { return false; }
bool EnablePrivilege(const std::string&) { return false; }
bool EnableBackupPrivilege() { return EnablePrivilege("SeBackupPrivilege"); }

std::string IncludeTrailingChar(const std::string& Text, char Ch)
{
    if (Text.empty() || Text.back() == Ch)
        return Text;
    return Text + Ch;
}

bool WideDirExists(const std::string& Path)
{
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& Path) { return WideDirExists(Path); }
bool IsWinNT() { return true; }
bool IsWin2000OrLater() { return true; }
