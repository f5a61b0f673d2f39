#pragma once
// Which inodes and which disk extents a scan has counted already, per row and
// for the totals, shared by all walker threads of one scan. Only what can be
// met twice is remembered: inodes with more than one link, and btrfs data
// extents (a reflink or a snapshot gives no sign on the file that it shares).
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace densora::scan {

class SeenRegistry final {
public:
    struct Visit {
        bool newForRow = false;
        bool newForTotal = false;
    };
    // A space is one device's inode numbers or one btrfs file system's disk
    // byte numbers; a walker asks once per device and keeps the answer.
    enum class SpaceKind : std::uint32_t { Inodes, Extents };
    [[nodiscard]] std::uint32_t Space(SpaceKind kind, std::uint64_t id);

    // Records that row met the thing `id` in `space`.
    [[nodiscard]] Visit Meet(std::uint32_t space, std::uint64_t id, std::uint32_t row);

    // Things remembered (for the benchmark's memory note).
    [[nodiscard]] std::uint64_t Remembered();

private:
    // Open addressing: 16 bytes a thing, grown at 70 % load.
    struct Slot {
        std::uint64_t id = 0;
        std::uint32_t space = 0;
        std::uint32_t row = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    struct PairHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept
        {
            return static_cast<std::size_t>(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
        }
    };
    struct Shard {
        std::mutex m;
        std::vector<Slot> slots;
        std::size_t used = 0;
        // (id, space and row) for rows other than the first one that met it.
        std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> others;
    };
    static constexpr std::size_t kShards = 64;
    static void Grow(Shard& s);

    std::array<Shard, kShards> shards_;
    std::mutex spacesMutex_;
    std::vector<std::pair<SpaceKind, std::uint64_t>> spaces_;
};

} // namespace densora::scan
