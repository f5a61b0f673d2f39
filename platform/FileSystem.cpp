#include "platform/FileSystem.h"

#include <sys/statfs.h>
#include <sys/vfs.h>

namespace densora::platform {

// First, portable cut: st_blocks everywhere. The btrfs extent search, the
// attribute probes and FUSE detection replace these bodies.

bool QueryVolume(const std::string& path, VolumeInfo& info)
{
    info = VolumeInfo{};
    struct statfs sf {};
    if (::statfs(path.empty() ? "." : path.c_str(), &sf) != 0)
        return false;
    info.kind = KindOfMagic(static_cast<long>(sf.f_type));
    info.supportsCompression = info.kind == FsKind::Btrfs;
    info.name = info.kind == FsKind::Btrfs ? "btrfs" : "";
    return true;
}

FsKind KindOfMagic(long fType) noexcept
{
    switch (static_cast<unsigned long>(fType)) {
    case 0x9123683EUL: return FsKind::Btrfs;
    case 0x9fa0UL: return FsKind::Pseudo;     // proc
    case 0x62656572UL: return FsKind::Pseudo; // sysfs
    default: return FsKind::Other;
    }
}

bool IsPseudoMagic(long fType) noexcept { return KindOfMagic(fType) == FsKind::Pseudo; }

SizeOnDiskReader::DeviceState& SizeOnDiskReader::StateFor(int, dev_t dev) { return devices_[dev]; }

std::int64_t SizeOnDiskReader::SizeOnDisk(int, const char*, const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

bool HasCompressedOrSparseAttribute(int, const char*, const struct stat&) { return false; }

} // namespace densora::platform
