#include "platform/ExtentMoves.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace densora::platform {

namespace {

constexpr std::uint32_t kExtentsPerCall = 128;

// Data that a rewrite has to give a new place: anything with blocks of its
// own. Inline data lives in the metadata, an unwritten range has no data to
// rewrite, and data not yet placed has no place to leave.
constexpr std::uint32_t kNoPlaceOfItsOwn = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                                           FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;

bool HasPlace(const DataExtent& e) noexcept
{
    return (e.flags & kNoPlaceOfItsOwn) == 0 && e.length > 0;
}

// Whether the bytes both extents cover sit at the same place on disk. A
// compressed extent is one unit on disk (its bytes have no address of their
// own), so it stays put when it still starts at the same place; plain data
// stays put when each byte keeps its address.
bool SamePlace(const DataExtent& a, const DataExtent& b) noexcept
{
    const bool aEncoded = a.flags & FIEMAP_EXTENT_ENCODED;
    const bool bEncoded = b.flags & FIEMAP_EXTENT_ENCODED;
    if (aEncoded != bEncoded)
        return false;
    if (aEncoded)
        return a.physical == b.physical;
    // physical - logical alike, written without an underflow.
    return a.physical + b.logical == b.physical + a.logical;
}

std::vector<DataExtent> SortedWithPlace(const std::vector<DataExtent>& extents)
{
    std::vector<DataExtent> out;
    out.reserve(extents.size());
    std::copy_if(extents.begin(), extents.end(), std::back_inserter(out), HasPlace);
    std::sort(out.begin(), out.end(), [](const DataExtent& x, const DataExtent& y) { return x.logical < y.logical; });
    return out;
}

} // namespace

bool ReadDataExtents(int fd, std::vector<DataExtent>& extents)
{
    extents.clear();
    const std::size_t words =
        (sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent) + sizeof(std::uint64_t) - 1) /
        sizeof(std::uint64_t);
    auto storage = std::make_unique<std::uint64_t[]>(words);
    auto* map = reinterpret_cast<struct fiemap*>(storage.get());
    std::uint64_t pos = 0;
    for (;;) {
        std::fill_n(storage.get(), words, 0);
        map->fm_start = pos;
        map->fm_length = FIEMAP_MAX_OFFSET - pos;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtentsPerCall;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return false;
        if (map->fm_mapped_extents == 0)
            return true;
        bool last = false;
        const std::uint64_t from = pos;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            // Each call starts where the last extent ended, so none is listed twice.
            extents.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
            pos = std::max<std::uint64_t>(pos, e.fe_logical + e.fe_length);
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last || pos <= from || pos >= FIEMAP_MAX_OFFSET)
            return true;
    }
}

std::vector<ByteRange> UnmovedRanges(const std::vector<DataExtent>& before, const std::vector<DataExtent>& after,
                                     std::uint64_t size)
{
    const std::vector<DataExtent> was = SortedWithPlace(before);
    const std::vector<DataExtent> now = SortedWithPlace(after);
    std::vector<ByteRange> stayed;
    // Both maps are sorted and free of overlaps: one sweep over both.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < was.size() && j < now.size()) {
        const DataExtent& b = was[i];
        const DataExtent& a = now[j];
        const std::uint64_t bEnd = b.logical + b.length;
        const std::uint64_t aEnd = a.logical + a.length;
        const std::uint64_t from = std::max(a.logical, b.logical);
        const std::uint64_t to = std::min({aEnd, bEnd, size});
        if (from < to && SamePlace(a, b)) {
            if (!stayed.empty() && stayed.back().end >= from)
                stayed.back().end = std::max(stayed.back().end, to);
            else
                stayed.push_back({from, to});
        }
        if (aEnd <= bEnd)
            ++j;
        else
            ++i;
    }
    return stayed;
}

RewriteCheck CheckRewritten(int fd, std::uint64_t size, const std::vector<DataExtent>& before,
                            const RewriteRangeFn& rewrite, int retries)
{
    return CheckRewritten(fd, size, before, rewrite, retries, [](int file, int) { return ::fsync(file) == 0; });
}

RewriteCheck CheckRewritten(int fd, std::uint64_t size, const std::vector<DataExtent>& before,
                            const RewriteRangeFn& rewrite, int retries, const SettleFn& settle)
{
    RewriteCheck check;
    for (int round = 0;; ++round) {
        std::vector<DataExtent> after;
        if ((settle && !settle(fd, round)) || !ReadDataExtents(fd, after)) {
            check.outcome = RewriteCheck::Outcome::Stopped;
            check.error = errno;
            return check;
        }
        check.stayed = UnmovedRanges(before, after, size);
        if (check.stayed.empty()) {
            check.outcome = RewriteCheck::Outcome::Moved;
            return check;
        }
        if (round >= retries) {
            check.outcome = RewriteCheck::Outcome::Stayed;
            return check;
        }
        for (const ByteRange& range : check.stayed) {
            if (!rewrite(range.begin, range.end)) {
                check.outcome = RewriteCheck::Outcome::Stopped;
                check.error = errno;
                return check;
            }
        }
    }
}

} // namespace densora::platform
