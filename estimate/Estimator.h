#pragma once
// Predicts the size on disk of the direct children of a folder (or some of
// them) after compression, by compressing their data the way the file system
// stores it. Large rows are estimated from evenly spread units with a stated
// error bound, unless the full reading is asked for. Runs on the calling
// thread plus a pool of workers; cancellable; every entry that cannot be read
// is counted.
#include "estimate/BtrfsCodec.h"
#include "estimate/VolumeModel.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace densora::estimate {

// What happens to a file once one of its units does not compress.
enum class GiveUp {
    // Densora's own compress command (the compression property and a
    // compressing defragmentation): the rest of that 512 KiB write batch is
    // stored as it is, later batches are compressed again.
    RestOfBatch,
    // Plain writes under a compress= mount: as RestOfBatch, but a file whose
    // first unit does not compress is stored as it is altogether
    // (compress-force never gives up on a file).
    RestOfFile,
};

struct EstimateOptions final {
    FsModel model = FsModel::Btrfs;
    Algorithm algorithm = Algorithm::Zstd;
    int level = 3;
    std::uint64_t blockSize = 4096; // btrfs sector or NTFS cluster
    std::uint64_t maxInline = 2048;
    GiveUp giveUp = GiveUp::RestOfBatch;
    bool forceCompress = false;
    // Read every unit. Otherwise, when the rows hold more than
    // sampleThreshold bytes of data in all, the estimate reads about a tenth
    // of it: rows above the threshold, and smaller ones where reading them
    // whole would take more than half of that tenth, are estimated from
    // evenly spread units with a bound; the other rows are read whole.
    bool full = false;
    std::uint64_t sampleThreshold = 64ull << 20;
    unsigned threads = 0; // 0: one per processor
};

// The options for a folder's file system: the algorithm and level given, or
// the mount's compress= option, or zstd at level 3.
[[nodiscard]] EstimateOptions OptionsFor(const VolumeModel& volume, std::optional<Algorithm> algorithm,
                                         std::optional<int> level, bool full);

struct EstimateRow final {
    std::string name;
    bool isFolder = false;
    std::int64_t size = 0;       // logical bytes
    std::int64_t onDisk = 0;     // size on disk today
    std::int64_t estimated = 0;  // size on disk after compression
    std::int64_t errorBound = 0; // ± bytes of estimated, about 95 % (0: every unit read)
    std::uint64_t dataBytes = 0; // bytes of data the model compresses
    std::uint64_t bytesRead = 0;
    std::uint64_t files = 0;
    std::uint64_t skipped = 0; // entries that could not be listed, looked at or read
    bool sampled = false;
};

struct EstimateResult final {
    std::string folder;
    std::string fileSystem;
    bool supported = false;
    Algorithm algorithm = Algorithm::Zstd;
    int level = 3;
    FsModel model = FsModel::Btrfs;
    bool full = false;
    bool cancelled = false;
    std::vector<EstimateRow> rows;
    // Each inode once, even when hard links put it in several rows.
    std::int64_t totalSize = 0;
    std::int64_t totalOnDisk = 0;
    std::int64_t totalEstimated = 0;
    std::int64_t totalErrorBound = 0;
    std::uint64_t totalDataBytes = 0;
    std::uint64_t totalBytesRead = 0;
    std::uint64_t totalSkipped = 0;
};

struct EstimateProgress final {
    std::atomic<std::uint64_t> bytesToRead{0};
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> filesFound{0};
};

// Estimates the entries `names` of folder (all direct children when empty).
// A name that cannot be looked at becomes a row with skipped = 1. cancel may
// be null; when it turns true the result is marked cancelled and holds what
// was finished. False (errno set) when the folder cannot be opened.
bool EstimateFolder(const std::string& folder, const std::vector<std::string>& names, const EstimateOptions& options,
                    EstimateResult& result, const std::atomic<bool>* cancel = nullptr,
                    EstimateProgress* progress = nullptr);

} // namespace densora::estimate
