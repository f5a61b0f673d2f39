#pragma once
// Which inodes and which disk extents a scan has counted already, per row and
// for the totals, shared by all walker threads of one scan. Only what can be
// met twice is remembered: inodes with more than one link, and btrfs data
// extents (a reflink or a snapshot gives no sign on the file that it shares)
// until the size reader finds that no other file refers to them.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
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
    enum class SpaceKind : std::uint32_t {
        Inodes,
        Extents
    };
    [[nodiscard]] std::uint32_t Space(SpaceKind kind, std::uint64_t id);

    // Records that row (below 2^31 - 1) met the thing `id` in `space`. forTotal: the meeting
    // may count it in the totals too. A thing counts there once, for the
    // first meeting that may count it, whatever met it before: an extent of
    // a file another row's link has brought to the totals is met first by
    // whichever thread gets there first, and only the thread that counts
    // the file in the totals may count its extents there.
    [[nodiscard]] Visit Meet(std::uint32_t space, std::uint64_t id, std::uint32_t row, bool forTotal = true);
    // Lets go of `id`: it cannot be met again (an extent no other file
    // refers to, counted already). Met anew after all, it would count anew.
    void Forget(std::uint32_t space, std::uint64_t id);

    // Things remembered (for the benchmark's memory note).
    [[nodiscard]] std::uint64_t Remembered();

private:
    // Open addressing, 12 bytes a thing: the space's index and the id packed
    // in one key (disk byte numbers are multiples of 4096, so their low bits
    // are dropped), the first row that met it beside, its top bit set once
    // the totals have it. Grown at 80 % load.
    // What does not pack (a 257th space, an id too large) goes to `wide`.
    struct Slot {
        std::uint32_t keyLow = 0;
        std::uint32_t keyHigh = 0;
        std::uint32_t row = kEmpty;
    };
    static_assert(sizeof(Slot) == 12);
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr std::uint32_t kInTotal = 0x80000000u;
    static constexpr std::uint32_t kRowBits = 0x7FFFFFFFu;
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
        // Things that do not pack: (id, space) to the first row that met it
        // (and kInTotal).
        std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, PairHash> wide;
    };
    static constexpr std::size_t kShards = 64;
    static void Grow(Shard& s);
    // Met before: firstRow is the stored word (first row and kInTotal), set
    // here when this meeting counts it in the totals.
    static Visit Again(Shard& s, std::uint32_t space, std::uint64_t id, std::uint32_t& firstRow, std::uint32_t row,
                       bool forTotal);
    // The packed key of (space, id), false when it does not pack.
    bool Pack(std::uint32_t space, std::uint64_t id, std::uint64_t& key);

    std::array<Shard, kShards> shards_;
    std::mutex spacesMutex_;
    std::vector<std::pair<SpaceKind, std::uint64_t>> spaces_;
    // Per space index, whether its ids are disk byte numbers; written under
    // spacesMutex_ before the index is handed out, read without it after.
    std::array<std::atomic<bool>, 256> extentSpace_{};
};

} // namespace densora::scan
