#include "voxutils/VoxUtils.h"

#include "platform/Capabilities.h"
#include "platform/Compression.h"
#include "platform/CompressTree.h"
#include "platform/XdgBase.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <utility>

bool SetCompression(const std::string& Path, bool Decompress)
{
    densora::platform::CompressionOptions options;
    options.decompress = Decompress;
    densora::platform::CompressionResult result;
    return SetCompression(Path, options, result);
}

bool SetCompression(const std::string& Path, const densora::platform::CompressionOptions& Options,
                    densora::platform::CompressionResult& Result)
{
    using densora::platform::CompressionStatus;
    const CompressionStatus status =
        IsWinNT() ? densora::platform::SetEntryCompression(Path, Options) : CompressionStatus::Unsupported;
    if (status != CompressionStatus::Done) {
        Result.Refuse(densora::platform::StripTrailingSlashes(Path), status);
        return false;
    }
    ++Result.switched;
    return true;
}

bool SetFolderCompression(const std::string& Path, bool Decompress, bool Recursive)
{
    densora::platform::CompressionOptions options;
    options.decompress = Decompress;
    densora::platform::CompressionResult result;
    return SetFolderCompression(Path, options, Recursive, result);
}

bool SetFolderCompression(const std::string& Path, const densora::platform::CompressionOptions& Options,
                          bool Recursive, densora::platform::CompressionResult& Result)
{
    // Entry by entry relative to each open folder: deep trees and names that
    // change meaning under a link are handled the same way as the rest.
    densora::platform::CompressionResult tree = densora::platform::SwitchTree(Path, Recursive, Options);
    const bool ok = tree.Ok();
    Result.Merge(std::move(tree));
    return ok;
}

bool EnablePrivilege(const std::string& Name)
{
    // Reading every file and listing every folder regardless of permissions
    // is what the backup privilege grants on Windows.
    if (Name == "SeBackupPrivilege")
        return densora::platform::RaiseEffectiveCapability(CAP_DAC_READ_SEARCH);
    return false;
}

bool EnableBackupPrivilege() { return EnablePrivilege("SeBackupPrivilege"); }

std::string IncludeTrailingChar(const std::string& Text, char Ch)
{
    if (Text.empty() || Text.back() == Ch)
        return Text;
    return Text + Ch;
}

bool WideDirExists(const std::string& Path)
{
    // A final symbolic link is not followed: the list shows links as files, and
    // the compress command must not walk into the tree behind one. A trailing
    // "/" would make the kernel follow it, so it is taken off first.
    const std::string name = densora::platform::StripTrailingSlashes(Path);
    struct stat st {};
    return !name.empty() && ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& Path)
{
    // Follows a final symbolic link: this one only decides whether a double
    // click opens the entry as a folder, which reads and changes nothing.
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsWinNT()
{
    // The NT-family test guards the compression service, which this platform
    // offers wherever the kernel answers at all.
    struct utsname un {};
    return ::uname(&un) == 0;
}

bool IsWin2000OrLater() { return IsWinNT(); }
