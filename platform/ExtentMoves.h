#pragma once
// Whether a rewrite really rewrote a file. btrfs's compressing defragment can
// pass over a range without a word (a page it cannot lock, an extent under
// writeback, a cancelled run) and still report success; the only proof that
// a range was rewritten is that its data left the place it had on disk. A
// compressing rewrite writes every unit to a new extent, compressed or not,
// so "moved" is the test, not "encoded".
#include <cstdint>
#include <functional>
#include <vector>

namespace densora::platform {

// One extent as FIEMAP reports it.
struct DataExtent {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;
    std::uint64_t length = 0;
    std::uint32_t flags = 0; // FIEMAP_EXTENT_*
};

// [begin, end) in bytes of the file.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// Every extent of the open file, in order (FIEMAP after writing dirty data
// out). False with errno set when the map cannot be read.
[[nodiscard]] bool ReadDataExtents(int fd, std::vector<DataExtent>& extents);

// The ranges of the first `size` bytes whose data sits at the same place on
// disk in `after` as in `before`, merged where they touch. Only data of its
// own has to move: inline data, holes, preallocated (unwritten) ranges and
// data not yet placed are left out, as a rewrite legitimately leaves them.
// Shared data counts like any other: when it is rewritten at all, it moves.
[[nodiscard]] std::vector<ByteRange> UnmovedRanges(const std::vector<DataExtent>& before,
                                                   const std::vector<DataExtent>& after, std::uint64_t size);

// Writes [begin, end) anew; false with errno set when it could not.
using RewriteRangeFn = std::function<bool(std::uint64_t begin, std::uint64_t end)>;

struct RewriteCheck {
    enum class Outcome {
        Moved,   // every range that had to move did
        Stayed,  // `stayed` kept their place through every retry
        Stopped, // rewrite said no (errno in `error`) or the file could not be synced or mapped
    };
    Outcome outcome = Outcome::Moved;
    std::vector<ByteRange> stayed;
    int error = 0;
};

// Makes what was rewritten so far visible in the file's map before it is
// read (round 0: after the first rewrite); false with errno set.
using SettleFn = std::function<bool(int fd, int round)>;

// After the file was rewritten once: writes it out (fsync), compares its map
// with `before` and rewrites what stayed in place again, up to `retries`
// times.
[[nodiscard]] RewriteCheck CheckRewritten(int fd, std::uint64_t size, const std::vector<DataExtent>& before,
                                          const RewriteRangeFn& rewrite, int retries);
// The same with the writing out left to settle: a caller that awaited the
// writeback of many files at once has nothing left to wait for in round 0
// (the map is read with FIEMAP_FLAG_SYNC, which waits for data still under
// way, so any settle is correct; fsync only adds the commit).
[[nodiscard]] RewriteCheck CheckRewritten(int fd, std::uint64_t size, const std::vector<DataExtent>& before,
                                          const RewriteRangeFn& rewrite, int retries, const SettleFn& settle);

} // namespace densora::platform
