#pragma once
// What the scan and the compression helpers need to know about a file system
// beyond plain stat: size on disk, the compressed/sparse attribute, the volume
// text and which file systems are not disk space at all.
#include "platform/BtrfsExtents.h"
#include "platform/ProbeProtocol.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace densora::platform {

class ProbeClient;

enum class FsKind {
    Unknown,
    Btrfs,
    Ntfs3g, // FUSE mount of ntfs-3g (system.ntfs_attrib readable)
    Other,  // a disk file system without file based compression (ext4, xfs, vfat, …)
    Pseudo, // proc, sysfs, devtmpfs, cgroup, debugfs, …: sizes are not disk space
};

struct VolumeInfo final {
    std::string name; // "btrfs", "ext4", "ntfs-3g", "tmpfs", …; empty when unknown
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

// Why a btrfs figure is st_blocks instead of the exact one (one bit each in
// a scan's tally, see TScanGaps::EstimateReasons).
enum class EstimateReason : std::uint8_t {
    None = 0,
    ExactOff,     // exact sizes were turned off by the front end
    NoHelper,     // no tree search, and the size helper is missing, lacks its capability or failed
    Closed,       // the user may not read the file: the helper tells no more than its stat
    HelperSilent, // the helper did not answer in time and was given up on
    NotAnswered,  // the helper left it out (changed since listed, its answer alone too large, or too busy)
};

// One entry of a folder to measure, and what it takes on disk: bytes of its
// own plus its data extents, which the caller may find shared with others.
struct SizeEntry final {
    const char* name = nullptr; // in its folder (for naming what failed)
    // The folder holding it, open for reading, when the batch holds entries
    // of several folders for the size helper; -1: the batch's folder.
    int folderFd = -1;
    struct stat st {};       // fstatat of it (no follow)
    std::int64_t own = 0;    // inline data, data not yet written, or st_blocks × 512
    std::uint32_t first = 0; // its extents in SizeOnDiskReader::Extents(), each once
    std::uint32_t count = 0;
    bool estimate = false;                                // btrfs, but st_blocks stood in for the exact figure
    EstimateReason estimateReason = EstimateReason::None; // why, when estimate
    // btrfs, exact but for data not yet written out: that part is counted as
    // the blocks held for it, uncompressed, and the figure is an estimate.
    bool unsettled = false;
};

// Size on disk, one reader per thread (not thread-safe). It remembers per
// device what the file system is and how the exact btrfs figure is had (the
// tree search as root, the size helper as an ordinary user), so a walk asks
// the kernel once per device.
class SizeOnDiskReader final {
public:
    SizeOnDiskReader();
    ~SizeOnDiskReader();
    SizeOnDiskReader(const SizeOnDiskReader&) = delete;
    SizeOnDiskReader& operator=(const SizeOnDiskReader&) = delete;

    // Measures entries of the folder dirFd (device dirDev: a walk knows it,
    // which saves a stat of the folder per file). Entries of another device
    // (a file bind-mounted here) are measured by st_blocks. On btrfs a
    // symbolic link takes its target's length (inline), other entries that
    // are not regular files nothing.
    void MeasureBatch(int dirFd, dev_t dirDev, SizeEntry* entries, std::size_t n);
    // The extents of the last batch.
    [[nodiscard]] const std::vector<DiskExtent>& Extents() const noexcept { return extents_; }
    // What names the disk byte numbers of dev's file system (0: no extents there).
    [[nodiscard]] std::uint64_t ExtentSpaceOf(int dirFd, dev_t dev);

    // True when the exact figure comes from the tree search itself here
    // (btrfs, allowed): then any descriptor of dev's subvolume may stand as
    // dirFd for entries of several of its folders at once.
    [[nodiscard]] bool SearchesTree(int dirFd, dev_t dev);
    // True when the size helper answers here instead: entries of several
    // folders of dev may go in one batch if each comes with its folderFd
    // (at most probe::kMaxFolders folders a batch).
    [[nodiscard]] bool HelperAnswers(int dirFd, dev_t dev);

    // One entry, its extents summed: for a single file, where nothing else
    // can share them.
    [[nodiscard]] std::int64_t SizeOnDisk(int dirFd, dev_t dirDev, const struct stat& st);

    // Set false to measure with st_blocks only (the bench compares both).
    void SetExactBtrfs(bool on) noexcept { exactBtrfs_ = on; }
    // The size helper: "" finds it beside the executable, "none" goes without.
    void SetProbePath(std::string path) { probePath_ = std::move(path); }
    // How long the helper may keep a request unanswered before it is given
    // up on (ProbeClient's answer time); set before the first batch.
    void SetProbeTimeout(int ms) noexcept { probeTimeoutMs_ = ms; }
    // How many extents that may be shared with no other file gather before
    // the extent tree is asked which are (ExtentSearch::SetForgetAfter); set
    // before the first batch. 0: none is told unshared.
    void SetForgetAfter(std::size_t after) noexcept { forgetAfter_ = after; }
    // Disk byte numbers of extents measured so far that no other file
    // refers to (appended, handed out once): counted once, they need not be
    // remembered.
    void TakeUnshared(std::vector<std::uint64_t>& out);
    // Tree searches made (for the benchmark).
    [[nodiscard]] std::uint64_t SearchCalls() const noexcept;

private:
    struct DeviceState {
        FsKind kind = FsKind::Unknown;
        bool searchRefused = false;
        bool searchTried = false;
        std::uint64_t extentSpace = 0;
    };
    DeviceState& StateFor(int dirFd, dev_t dev);
    [[nodiscard]] std::unique_ptr<ExtentSearch> NewSearch() const;

    std::unordered_map<dev_t, DeviceState> devices_;
    // Last device asked for: a walk stays on one device for long stretches.
    dev_t lastDev_ = 0;
    DeviceState* last_ = nullptr;
    std::unique_ptr<ExtentSearch> search_;
    std::unique_ptr<ProbeClient> probe_;
    std::vector<DiskExtent> extents_;
    std::vector<InodeQuery> queries_;
    std::vector<InodeAnswer> answers_;
    std::vector<std::size_t> which_;
    std::vector<int> folderFds_;
    std::vector<probe::EntryQuery> probeQueries_;
    std::vector<probe::EntryReply> replies_;
    std::string probePath_;
    int probeTimeoutMs_ = 30000;
    std::size_t forgetAfter_ = 0;
    bool exactBtrfs_ = true;
};

// Size and size on disk of one entry named by path (a final symbolic link is
// not followed), as a walk would count it: the exact btrfs figure needs a
// descriptor of the entry's folder, so this opens that folder. False (errno
// set) when the entry cannot be looked at. probePath as for SetProbePath.
bool MeasureFile(const std::string& path, std::int64_t& size, std::int64_t& onDisk, const std::string& probePath = {});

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

// The attribute bits statx reports beside the figures of struct stat.
struct StatxBits final {
    std::uint64_t attributes = 0; // stx_attributes
    std::uint64_t known = 0;      // stx_attributes_mask: the bits this file system reports
};
// fstatat(dirFd, name) without following a final symbolic link or triggering
// an automount, made through statx so that the attribute bits come with it.
// st holds type, mode, links, inode, device, size, blocks and block size
// (owner and times are not asked for). 0, or the errno.
[[nodiscard]] int StatEntry(int dirFd, const char* name, struct stat& st, StatxBits& bits) noexcept;
// The many-entries form for a stat made by StatEntry: on btrfs a regular
// file is answered from it (statx's compressed bit is FS_COMPR_FL, which a
// compression property sets too; fewer blocks than its length is a hole)
// and only opened when it holds space beyond its end.
[[nodiscard]] bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st, dev_t dirDev,
                                                  long dirMagic, const StatxBits& bits);

} // namespace densora::platform
