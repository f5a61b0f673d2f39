#include "voxutils/VoxUtils.h"

#include "compress/CompressJob.h"
#include "platform/Capabilities.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/EntrySwitcher.h"
#include "platform/XdgBase.h"

#include <fcntl.h>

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
    if (!IsWinNT()) {
        Result.Refuse(densora::platform::StripTrailingSlashes(Path), CompressionStatus::Unsupported);
        return false;
    }
    // One entry on its own, through the same entry switcher as every job: a
    // folder changes only its own setting.
    bool done = false;
    densora::platform::EntrySwitcher switcher(Options,
                                              [&](const std::string& shown, CompressionStatus status, std::int64_t) {
                                                  if (status == CompressionStatus::Done) {
                                                      ++Result.switched;
                                                      done = true;
                                                  } else if (status == CompressionStatus::AlreadyCompressed) {
                                                      ++Result.alreadyCompressed;
                                                      done = true;
                                                  } else {
                                                      Result.Refuse(shown, status);
                                                  }
                                              });
    // One component relative to its folder: the switch never looks a path up
    // again (and the ntfs-3g rewrite stages its copy beside the entry).
    const std::string entry = densora::platform::StripTrailingSlashes(Path);
    const std::size_t slash = entry.rfind('/');
    densora::platform::UniqueFd parent;
    std::string name = entry;
    if (slash != std::string::npos && slash + 1 < entry.size()) {
        parent = densora::platform::OpenDirectoryFollowing(AT_FDCWD, slash == 0 ? "/" : entry.substr(0, slash).c_str());
        if (!parent) {
            Result.Refuse(entry, CompressionStatus::NotFound);
            return false;
        }
        name = entry.substr(slash + 1);
    }
    switcher.Switch(parent ? parent.get() : AT_FDCWD, name.c_str(), entry);
    switcher.Flush();
    for (const std::string& note : switcher.Notes())
        Result.Note(note);
    return done;
}

bool SetFolderCompression(const std::string& Path, bool Decompress, bool Recursive)
{
    densora::platform::CompressionOptions options;
    options.decompress = Decompress;
    densora::platform::CompressionResult result;
    return SetFolderCompression(Path, options, Recursive, result);
}

bool SetFolderCompression(const std::string& Path, const densora::platform::CompressionOptions& Options, bool Recursive,
                          densora::platform::CompressionResult& Result)
{
    // The compress job: the folder's own setting first (refused: nothing
    // inside is touched), then entry by entry relative to each open folder,
    // so deep trees and names that change meaning under a link are handled
    // like the rest. A refused entry does not stop the walk.
    densora::compress::JobOptions options;
    options.switching = Options;
    options.subfolders = Recursive;
    options.measureAfter = false;
    densora::compress::CompressJob job({Path}, options);
    densora::compress::JobResult done = job.Run();
    const bool ok = done.result.Ok();
    Result.Merge(std::move(done.result));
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

bool EnableBackupPrivilege()
{
    return EnablePrivilege("SeBackupPrivilege");
}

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

bool IsWin2000OrLater()
{
    return IsWinNT();
}
