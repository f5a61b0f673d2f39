#include "voxutils/VoxUtils.h"

#include "platform/Capabilities.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <memory>

namespace {

enum class EntryKind { Folder, File, NoData };

// Symbolic links, fifos, sockets and devices hold no data of their own to
// compress; they are passed over rather than counted as failures, so that one
// link inside a tree does not leave the rest of the tree untouched.
EntryKind KindOfEntry(int dirFd, const densora::platform::DirEntry& entry)
{
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
            return EntryKind::File; // let the switch itself report it
        type = IFTODT(st.st_mode);
    }
    switch (type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_REG: return EntryKind::File;
    default: return EntryKind::NoData;
    }
}

} // namespace

bool SetCompression(const std::string& Path, bool Decompress)
{
    if (!IsWinNT())
        return false;
    return densora::platform::SetEntryCompression(Path, Decompress) == densora::platform::CompressionStatus::Done;
}

bool SetFolderCompression(const std::string& Path, bool Decompress, bool Recursive)
{
    using namespace densora::platform;
    // The folder's own setting first, so that what is created in it from now
    // on inherits it.
    if (!SetCompression(Path, Decompress))
        return false;
    const std::string folder = IncludeTrailingChar(Path, '/');
    const UniqueFd dir = OpenDirectory(AT_FDCWD, folder.c_str());
    if (!dir)
        return true;
    // On the heap: the listing buffer is large and this recurses once per level.
    const auto reader = std::make_unique<DirReader>(dir.get());
    bool ok = true;
    DirEntry entry;
    while (ok && reader->Next(entry)) {
        // Symbolic links are never followed, as in the scan.
        switch (KindOfEntry(dir.get(), entry)) {
        case EntryKind::Folder:
            if (Recursive)
                ok = SetFolderCompression(folder + entry.name, Decompress, Recursive);
            break;
        case EntryKind::File:
            ok = SetCompression(folder + entry.name, Decompress);
            break;
        case EntryKind::NoData:
            break;
        }
    }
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
