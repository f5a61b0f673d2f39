#pragma once
// What a compression switch over several entries did, as a value: how many
// entries are now in the asked state and, for each one that is not, its path
// and why. A walk never stops at a refused entry; callers decide what to show
// (the command line prints the refusals and exits 1, the window shows the count).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace densora::platform {

enum class CompressionStatus;
struct StagingSweep;
struct DefragRangeArgs;

// Issues one compressing defragment (the ioctl unless replaced, e.g. by a
// test that plays an older kernel); returns its result with errno set.
using DefragRangeFn = std::function<int(int fd, DefragRangeArgs& args)>;

// How btrfs is asked to compress. Default: what the mount's compress= option
// names, else zstd at its default level. ntfs-3g has one algorithm (LZNT1)
// and takes only Default.
enum class CompressionAlgorithm {
    Default,
    Zstd,
    Lzo,
    Zlib
};

struct CompressionOptions final {
    bool decompress = false;
    CompressionAlgorithm algorithm = CompressionAlgorithm::Default;
    // 0: the algorithm's own default. zstd -15..15 without 0, zlib 1..9, lzo none.
    int level = 0;
    // Rewrite even a file whose extents all use the asked algorithm already
    // (the level is not stored on disk, so only the algorithm is compared).
    bool force = false;
    // Data shared with a snapshot or a reflinked copy is passed over (and
    // counted as refused) unless this is set: rewriting it unshares it, so
    // the volume would use more space, not less.
    bool includeShared = false;
    // For tests only: called by the ntfs-3g rewrite once the copy is made and
    // before the checks that let it take the original's place, with the
    // folder and the name being rewritten, so that a test can race exactly
    // that step. Empty in every real run.
    std::function<void(int dirFd, const char* name)> afterNtfsCopy;
    // For tests only, the same: called after those checks, just before the
    // copy is renamed over the original.
    std::function<void(int dirFd, const char* name)> beforeNtfsRename;
    // Empty: the ntfs-3g rewrite tries renameat2's RENAME_EXCHANGE to put its
    // copy in place (ntfs-3g through FUSE refuses it so far, and a plain
    // rename is used). A test may stand in for a file system that has it.
    std::function<int(int fromDir, const char* from, int toDir, const char* to)> ntfsExchange;
    // Where switching an ntfs-3g folder adds what it found of the staging
    // folders that killed rewrites left in it (each one removed as the folder
    // is switched, before its files are); the run tells the user once. When
    // unset, a folder that cannot be removed is said on stderr.
    StagingSweep* stagingSweep = nullptr;
    // Empty: the kernel's BTRFS_IOC_DEFRAG_RANGE.
    DefragRangeFn defragRange;
};

struct CompressionRefusal final {
    std::string path;   // exact bytes; may be longer than PATH_MAX
    std::string reason; // a sentence for the user, without a trailing full stop
    CompressionStatus status{};
};

struct CompressionResult final {
    std::int64_t switched = 0;   // files and folders now in the asked state
    std::int64_t passedOver = 0; // symbolic links, fifos, sockets, devices: no data of their own, never followed
    // Files left as they were because every extent already uses the asked
    // algorithm (not refusals).
    std::int64_t alreadyCompressed = 0;
    std::vector<CompressionRefusal> refusals;
    // Said once for the whole run, each at most once ("this kernel cannot
    // choose a level: used zstd's default").
    std::vector<std::string> notes;

    [[nodiscard]] bool Ok() const noexcept { return refusals.empty(); }
    [[nodiscard]] std::size_t Refused() const noexcept { return refusals.size(); }
    void Refuse(std::string path, CompressionStatus status);
    void Merge(CompressionResult&& other);
    void Note(std::string text);
};

} // namespace densora::platform
