#pragma once
// What the scan and the compression helpers need to know about a file system
// beyond plain stat: size on disk, the compressed/sparse attribute, the volume
// text and which file systems are not disk space at all.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Classification from statfs' f_type alone (no FUSE probing). A FUSE mount is
// Other here; only a probe of the mount can tell ntfs-3g. tmpfs and ramfs are
// Other too: their files are real memory use. devtmpfs shares tmpfs' magic and
// is measured like it (it holds device nodes, which occupy nothing).
[[nodiscard]] FsKind KindOfMagic(long fType) noexcept;
[[nodiscard]] bool IsPseudoMagic(long fType) noexcept;
// The file system's usual name for f_type ("btrfs", "ext4" for ext2/3/4, "fuse",
// "proc", …); empty for a magic not known here.
[[nodiscard]] const char* FsNameOfMagic(long fType) noexcept;
// f_type of FUSE mounts (ntfs-3g among them).
inline constexpr long kFuseMagic = 0x65735546;
// f_type may arrive sign-extended from a 32-bit word: only the low half counts.
[[nodiscard]] constexpr bool IsFuseMagic(long fType) noexcept
{
    return static_cast<std::uint32_t>(static_cast<unsigned long>(fType)) == static_cast<std::uint32_t>(kFuseMagic);
}

// Size on disk of regular files, one reader per thread (not thread-safe). It
// remembers per device what the file system is and whether the exact btrfs
// extent search is allowed, so a walk asks the kernel once per device.
class SizeOnDiskReader final {
public:
    // dirFd: the file's directory, dirDev its device (a walk knows it, which
    // saves a stat of the directory per file); st: fstatat of the file in it
    // (no follow). Falls back to st_blocks × 512 wherever the exact figure is
    // not to be had.
    [[nodiscard]] std::int64_t SizeOnDisk(int dirFd, dev_t dirDev, const struct stat& st);

    // Set false to measure with st_blocks only (the bench compares both).
    void SetExactBtrfs(bool on) noexcept { exactBtrfs_ = on; }

private:
    struct DeviceState {
        FsKind kind = FsKind::Unknown;
        bool searchRefused = false;
    };
    DeviceState& StateFor(int dirFd, dev_t dev);
    // Exact bytes of the inode's extents; false when the search failed.
    bool BtrfsExtentBytes(int dirFd, const struct stat& st, DeviceState& state, std::int64_t& bytes);

    std::unordered_map<dev_t, DeviceState> devices_;
    // Last device asked for: a walk stays on one device for long stretches.
    dev_t lastDev_ = 0;
    DeviceState* last_ = nullptr;
    // Search results and the current file's disk extents (start, length);
    // both reused from file to file.
    std::unique_ptr<std::uint64_t[]> searchBuffer_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seenExtents_;
    bool exactBtrfs_ = true;
};

// Size and size on disk of one entry named by path (a final symbolic link is
// not followed), as a walk would count it: the exact btrfs figure needs a
// descriptor of the entry's folder, so this opens that folder. False (errno
// set) when the entry cannot be looked at.
bool MeasureFile(const std::string& path, std::int64_t& size, std::int64_t& onDisk);

// The entry's own compressed or sparse attribute (the 0xA00 test). Only asked
// for direct children of the scanned folder, so it may open the entry.
// btrfs: FS_COMPR_FL or a compression property, or (files) a hole; ntfs-3g:
// bits 0x800/0x200 of the attribute word; elsewhere: a regular file with a
// hole. Never follows a symbolic link, never blocks on a fifo or a lease, and
// leaves the access time alone where it may.
[[nodiscard]] bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st);
// The same for many entries of one folder: dirDev and dirMagic (its statfs
// f_type) let ext2/3/4, xfs and tmpfs answer from st alone, with no open.
[[nodiscard]] bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st, dev_t dirDev,
                                                  long dirMagic);

} // namespace densora::platform
