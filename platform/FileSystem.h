#pragma once
// What the scan and the compression helpers need to know about a file system
// beyond plain stat: size on disk, the compressed/sparse attribute, the volume
// text and which file systems are not disk space at all.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace densora::platform {

enum class FsKind {
    Unknown,
    Btrfs,
    Ntfs3g,  // FUSE mount of ntfs-3g (system.ntfs_attrib readable)
    Other,   // a disk file system without file based compression (ext4, xfs, vfat, …)
    Pseudo,  // proc, sysfs, devtmpfs, cgroup, debugfs, …: sizes are not disk space
};

struct VolumeInfo final {
    std::string name;                 // "btrfs", "ext4", "ntfs-3g", "tmpfs", …; empty when unknown
    FsKind kind = FsKind::Unknown;
    bool supportsCompression = false; // file based compression can be switched here
};

// statfs of the folder itself (its own mount, not "/"). False when it cannot
// be queried; info then holds an empty name and no support.
bool QueryVolume(const std::string& path, VolumeInfo& info);

// Classification from statfs' f_type alone (no FUSE probing).
[[nodiscard]] FsKind KindOfMagic(long fType) noexcept;
[[nodiscard]] bool IsPseudoMagic(long fType) noexcept;

// Size on disk of regular files, one reader per thread (not thread-safe). It
// remembers per device what the file system is and whether the exact btrfs
// extent search is allowed, so a walk asks the kernel once per device.
class SizeOnDiskReader final {
public:
    // dirFd: the file's directory; st: fstatat of name in it (no follow).
    // Falls back to st_blocks × 512 wherever the exact figure is not to be had.
    [[nodiscard]] std::int64_t SizeOnDisk(int dirFd, const char* name, const struct stat& st);

    // Set false to measure with st_blocks only (the bench compares both).
    void SetExactBtrfs(bool on) noexcept { exactBtrfs_ = on; }

private:
    struct DeviceState {
        FsKind kind = FsKind::Unknown;
        bool searchRefused = false;
    };
    DeviceState& StateFor(int dirFd, dev_t dev);

    std::unordered_map<dev_t, DeviceState> devices_;
    bool exactBtrfs_ = true;
};

// The entry's own compressed or sparse attribute (the 0xA00 test). Only asked
// for direct children of the scanned folder, so it may open the entry.
[[nodiscard]] bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st);

} // namespace densora::platform
