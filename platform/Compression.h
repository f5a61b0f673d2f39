#pragma once
// Switches file based compression of one file or folder where the file system
// has it: btrfs (files and folders) and ntfs-3g (folders by their attribute,
// files by rewriting them into a folder of the asked state).
#include "platform/CompressionResult.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace densora::platform {

enum class CompressionStatus {
    Done,        // the entry is now in the asked state
    NotFound,    // cannot be looked at
    NotRegular,  // symbolic link, fifo, socket or device: never opened
    Unsupported, // the file system has no file based compression (or not for this entry)
    ReadOnlyMount,
    ReadOnly,              // immutable, append-only, no write permission bit, no access, or ntfs read-only attribute
    InUse,                 // being executed, or open elsewhere (no write lease to be had)
    NoCow,                 // btrfs data without copy-on-write cannot be compressed
    Failed,                // the file system refused the change or the data could not be rewritten
    Shared,                // the data that would be rewritten is shared with a snapshot or another file
    NoSpace,               // the volume has no room for the data uncompressed (nothing changed)
    HardLinks,             // ntfs-3g rewrite: more than one name for the file
    Streams,               // ntfs-3g rewrite: the file has alternate data streams
    ReparsePoint,          // ntfs-3g rewrite: a reparse point
    NotRewritten,          // btrfs: part of the data kept its old place through the rewrite and its retries
    AlreadyCompressed,     // btrfs: every extent already uses the asked algorithm; left as it is (not a refusal)
    PermissionDenied,      // EPERM/EACCES on an entry of the user's own
    NotOwner,              // EPERM/EACCES on an entry that belongs to another user
    ReadOnlySnapshot,      // btrfs: the subvolume is read-only (a snapshot), the mount is not
    QuotaExceeded,         // the subvolume's quota (qgroup limit) holds no more (EDQUOT)
    TooManyOpenFiles,      // EMFILE/ENFILE
    VolumeFull,            // compress: the volume ran out of space while rewriting (nothing lost)
    BadLevel,              // the level is out of range for the algorithm
    AlgorithmUnsupported,  // the file system has one algorithm only (ntfs-3g: LZNT1)
    FolderNotWritable,     // btrfs decompress: no file can be made in the folder, which keeping the times needs
    ForcedByMount,         // btrfs decompress: the mount's compress-force= compresses whatever is written
    Changed,               // ntfs-3g rewrite: replaced, deleted or written to while the copy was made (copy dropped)
    PermissionsNotCarried, // ntfs-3g rewrite: the security descriptor or ACL could not be given to the copy
    StreamsHidden,         // ntfs-3g rewrite: the mount cannot list alternate data streams (streams_interface=none)
};

// The compressing defragment's request as kernels from 6.15 on take it: the
// word that held the algorithm is also a pair (algorithm, level) when
// kDefragCompressLevel is set. Debian 12's header predates it.
struct DefragRangeArgs final {
    std::uint64_t start = 0;
    std::uint64_t len = 0;
    std::uint64_t flags = 0;
    std::uint32_t extentThresh = 0;
    union {
        std::uint32_t compressType;
        struct {
            std::uint8_t type;
            std::int8_t level;
        } compress;
    };
    std::uint32_t unused[4] = {};
    DefragRangeArgs() : compressType(0) {}
};
static_assert(sizeof(DefragRangeArgs) == 48, "the kernel's btrfs_ioctl_defrag_range_args is 48 bytes");
inline constexpr std::uint64_t kDefragCompress = 1;
inline constexpr std::uint64_t kDefragStartIo = 2;
inline constexpr std::uint64_t kDefragCompressLevel = 4;

// BTRFS_IOC_DEFRAG_RANGE with the request above (what DefragRangeFn stands
// for unless replaced): the ioctl's result, errno set on failure.
int DefragRangeIoctl(int fd, DefragRangeArgs& args) noexcept;

// What a btrfs mount's compress= (or compress-force=) option asks for.
struct MountCompression final {
    CompressionAlgorithm algorithm = CompressionAlgorithm::Default; // Default: no compress= (or "no")
    int level = 0;                                                  // 0: the algorithm's default
    bool force = false;                                             // compress-force=
    std::uint64_t maxInline = 2048;                                 // btrfs' default since 4.6
};

// Parses the super options of a btrfs mount ("rw,relatime,compress=zstd:3,...").
[[nodiscard]] MountCompression ParseBtrfsMountOptions(const std::string& superOptions);
// The super options of the mount that holds the open entry fd (its entry in
// /proc/self/mountinfo, found by mount id); nothing when it cannot be told.
[[nodiscard]] std::optional<std::string> SuperOptionsOf(int fd);

// The algorithm and level a compress uses on a mount: the ones asked, or the
// mount's compress= option, or zstd at its default level. The algorithm is
// never Default; level 0 is the algorithm's own default.
struct ResolvedCompression final {
    CompressionAlgorithm algorithm = CompressionAlgorithm::Zstd;
    int level = 0;
};
[[nodiscard]] ResolvedCompression ResolveCompression(CompressionAlgorithm asked, int level,
                                                     const MountCompression& mount) noexcept;

// Whether btrfs takes the level for the algorithm (0, the default, always):
// zstd -15..15, zlib 1..9, lzo none.
[[nodiscard]] bool ValidCompressionLevel(CompressionAlgorithm algorithm, int level) noexcept;
// "zstd", "lzo", "zlib" ("zstd" for Default).
[[nodiscard]] const char* CompressionAlgorithmName(CompressionAlgorithm algorithm) noexcept;
// The level btrfs uses when none is asked (zstd 3, zlib 3, lzo 0).
[[nodiscard]] int DefaultCompressionLevel(CompressionAlgorithm algorithm) noexcept;

// Compress (decompress false) or decompress one entry, never following a final
// symbolic link. A folder only changes its own setting, which new entries
// inherit. Any status but Done leaves the data as it was (its contents always;
// a btrfs file that was given way or not wholly rewritten (InUse,
// NotRewritten) keeps the part already compressed).
[[nodiscard]] CompressionStatus SetEntryCompression(const std::string& path, bool decompress);
[[nodiscard]] CompressionStatus SetEntryCompression(const std::string& path, const CompressionOptions& options);

// The same for the entry `name` of the open folder dirFd (AT_FDCWD: the
// current folder), so that trees deeper than PATH_MAX can be switched. name
// is one component: never a symbolic link, nor is any folder above it
// looked up again.
[[nodiscard]] CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options);
// The same, adding to notes what the user should be told once (a level the
// kernel could not take), each at most once.
[[nodiscard]] CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options,
                                                      std::vector<std::string>& notes);

// The steps of switches over many entries, for a caller that waits for the
// writeback of several files at once (EntrySwitcher) instead of once per
// file. Keeps what one run learns on the way (each mount's options, what the
// kernel can do, the notes) and what the run changed of folders' settings.
class SwitchRun final {
public:
    // A file whose switch has been started; it holds the file open (and its
    // write lease) until it is finished or dropped.
    class Pending;
    struct DropPending {
        void operator()(Pending* p) const noexcept;
    };
    using PendingFile = std::unique_ptr<Pending, DropPending>;

    explicit SwitchRun(const CompressionOptions& options);
    ~SwitchRun();
    SwitchRun(const SwitchRun&) = delete;
    SwitchRun& operator=(const SwitchRun&) = delete;

    // A btrfs file, looked at but not yet opened for writing.
    class Prepared;
    struct DropPrepared {
        void operator()(Prepared* p) const noexcept;
    };
    using PreparedFile = std::unique_ptr<Prepared, DropPrepared>;

    // Starts switching the entry `name` of the folder dirFd. Returns its
    // status, unless `pending` is set: then the file's data was rewritten
    // and Finish tells, once its writeback was awaited.
    [[nodiscard]] CompressionStatus Start(int dirFd, const char* name, PendingFile& pending);
    // Start in two steps, for a caller that rewrites several files at once:
    // Prepare looks at the entry on the caller's thread (dirFd and name are
    // used then only) and, for a btrfs file, sets `prepared` instead of
    // going on; StartPrepared then does the rest and may run on
    // another thread, beside other StartPrepared calls of the same run.
    [[nodiscard]] CompressionStatus Prepare(int dirFd, const char* name, PendingFile& pending, PreparedFile& prepared);
    [[nodiscard]] CompressionStatus StartPrepared(Prepared& prepared, PendingFile& pending);
    [[nodiscard]] static std::int64_t BytesOf(const Prepared& prepared) noexcept;
    // The outcome of a pending file. batched: the caller makes what was
    // switched durable later (syncfs once for many files), and the check
    // only waits for the file's data to land (it reads the map with
    // FIEMAP_FLAG_SYNC); otherwise the file is written out (fsync) here, as
    // a single switch always did. Compress then checks that every range
    // moved and retries the ones that did not.
    [[nodiscard]] CompressionStatus Finish(Pending& pending, bool batched);

    // The descriptor of a pending file (to await a file system's writeback
    // through), its logical size and the device of its file system.
    [[nodiscard]] static int FdOf(const Pending& pending) noexcept;
    [[nodiscard]] static std::int64_t BytesOf(const Pending& pending) noexcept;
    [[nodiscard]] static std::uint64_t DeviceOf(const Pending& pending) noexcept;

    // What the user should be told once, in the order first met.
    [[nodiscard]] const std::vector<std::string>& Notes() const noexcept;
    // Adds one (at most once).
    void Note(std::string text);
    // The options' direction and force.
    [[nodiscard]] bool Decompressing() const noexcept;
    [[nodiscard]] bool Forced() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Why an entry was refused, as a sentence for the user: the one table of
// words for the statuses, shared by the window and the command line.
[[nodiscard]] const char* CompressionStatusReason(CompressionStatus status) noexcept;

} // namespace densora::platform
