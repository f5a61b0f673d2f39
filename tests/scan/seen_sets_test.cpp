// Who counts what: a thing met by several rows counts once in each row and
// once in the totals, whichever thread meets it first.
#include "scan/SeenSets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using densora::scan::SeenRegistry;

TEST(SeenRegistry, OncePerRowAndOnceInTheTotals)
{
    SeenRegistry seen;
    const std::uint32_t inodes = seen.Space(SeenRegistry::SpaceKind::Inodes, 42);
    const std::uint32_t extents = seen.Space(SeenRegistry::SpaceKind::Extents, 42);
    EXPECT_NE(inodes, extents);
    EXPECT_EQ(seen.Space(SeenRegistry::SpaceKind::Inodes, 42), inodes);
    struct Step {
        std::uint32_t space;
        std::uint64_t id;
        std::uint32_t row;
        bool row_new;
        bool total_new;
    };
    const Step steps[] = {
        {inodes, 7, 0, true, true},                                // first meeting
        {inodes, 7, 0, false, false},                              // the same row again (a second link in it)
        {inodes, 7, 1, true, false},                               // another row: counts there, not in the totals
        {inodes, 7, 1, false, false},                              // and only once there
        {inodes, 7, 2, true, false},  {extents, 7, 1, true, true}, // the same number in another space is another thing
        {inodes, 8, 1, true, true},
    };
    for (const Step& s : steps) {
        const auto v = seen.Meet(s.space, s.id, s.row);
        EXPECT_EQ(v.newForRow, s.row_new) << s.id << " row " << s.row;
        EXPECT_EQ(v.newForTotal, s.total_new) << s.id << " row " << s.row;
    }
}

TEST(SeenRegistry, ThreadsMeetingTheSameThingsCountEachOnceInTheTotals)
{
    SeenRegistry seen;
    const std::uint32_t space = seen.Space(SeenRegistry::SpaceKind::Extents, 1);
    constexpr std::uint64_t kThings = 50000;
    std::atomic<std::uint64_t> totals{0};
    std::atomic<std::uint64_t> rowCounts{0};
    std::vector<std::thread> threads;
    for (std::uint32_t row = 0; row < 4; ++row)
        threads.emplace_back([&, row] {
            for (std::uint64_t i = 0; i < kThings; ++i) {
                // Rows 0 and 1 meet everything twice; 2 and 3 every other thing.
                if (row >= 2 && i % 2)
                    continue;
                const auto v = seen.Meet(space, i * 4096, row);
                const auto again = seen.Meet(space, i * 4096, row);
                totals += v.newForTotal + again.newForTotal;
                rowCounts += v.newForRow + again.newForRow;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(totals.load(), kThings);
    EXPECT_EQ(rowCounts.load(), 2 * kThings + kThings);
}

TEST(SeenRegistry, LargeUnalignedAndManySpacesAreToldApartLikeTheRest)
{
    // Ids of every shape: the compact table and the wide one must answer alike.
    SeenRegistry seen;
    std::vector<std::uint32_t> spaces;
    for (std::uint64_t dev = 0; dev < 300; ++dev)
        spaces.push_back(seen.Space(dev % 2 ? SeenRegistry::SpaceKind::Extents : SeenRegistry::SpaceKind::Inodes, dev));
    const std::uint64_t ids[] = {0,
                                 1,
                                 4096,
                                 4097, // not on a sector boundary
                                 8192,
                                 (1ull << 56) - 1, // largest inode number that packs
                                 1ull << 56,
                                 (1ull << 60) + 4096,
                                 ~0ull,
                                 ~0ull & ~4095ull};
    for (const std::uint32_t space : {spaces[0], spaces[1], spaces[255], spaces[256], spaces[299]}) {
        for (const std::uint64_t id : ids) {
            const auto first = seen.Meet(space, id, 3);
            EXPECT_TRUE(first.newForRow && first.newForTotal) << space << " " << id;
            const auto same = seen.Meet(space, id, 3);
            EXPECT_FALSE(same.newForRow || same.newForTotal) << space << " " << id;
            const auto other = seen.Meet(space, id, 4);
            EXPECT_TRUE(other.newForRow && !other.newForTotal) << space << " " << id;
            const auto otherAgain = seen.Meet(space, id, 4);
            EXPECT_FALSE(otherAgain.newForRow || otherAgain.newForTotal) << space << " " << id;
        }
    }
    EXPECT_EQ(seen.Remembered(), 5u * std::size(ids) * 2);
}

TEST(SeenRegistry, WhatIsForgottenIsNewAgainAndTheRestStays)
{
    // Enough things that they collide in their shards' tables and run past
    // the tables' ends, so that a gap left by forgetting breaks no search.
    SeenRegistry seen;
    const std::uint32_t extents = seen.Space(SeenRegistry::SpaceKind::Extents, 1);
    const std::uint32_t inodes = seen.Space(SeenRegistry::SpaceKind::Inodes, 1);
    std::vector<std::uint64_t> ids;
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ids.push_back((x % (std::uint64_t{1} << 40)) * 4096);
    }
    // One that does not pack (not on a sector boundary) goes the other way.
    ids.push_back(4096 * 3 + 1);
    for (std::uint64_t id : ids) {
        ASSERT_TRUE(seen.Meet(extents, id, 0).newForRow);
        ASSERT_TRUE(seen.Meet(inodes, id, 0).newForRow); // the same number, another space
    }
    for (std::size_t i = 0; i < ids.size(); i += 2)
        seen.Forget(extents, ids[i]);
    seen.Forget(extents, 12345 * 4096); // never met: nothing happens
    EXPECT_EQ(seen.Remembered(), ids.size() + ids.size() / 2);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool forgotten = i % 2 == 0;
        const auto v = seen.Meet(extents, ids[i], 0);
        EXPECT_EQ(v.newForRow, forgotten) << i;
        EXPECT_EQ(v.newForTotal, forgotten) << i;
        EXPECT_FALSE(seen.Meet(inodes, ids[i], 0).newForRow) << i;
    }
}

TEST(SeenRegistry, OnlyAMeetingThatMayCountInTheTotalsTakesAThingForThem)
{
    // An extent of a file whose other link has brought it to the totals
    // already is met for its row only; met first that way, it must still
    // count in the totals when a meeting that may count it comes.
    SeenRegistry seen;
    const std::uint32_t extents = seen.Space(SeenRegistry::SpaceKind::Extents, 9);
    struct Step {
        std::uint64_t id;
        std::uint32_t row;
        bool forTotal;
        bool rowNew;
        bool totalNew;
    };
    const Step steps[] = {
        {4096, 1, false, true, false}, // the link whose row does not bring it to the totals, first
        {4096, 0, true, true, true},   // the one that does: the totals take it now
        {4096, 2, true, true, false},  // a reflink in a third row: once in the totals
        {4096, 1, true, false, false}, // its row has it
        {8192, 0, true, true, true},   // the usual order
        {8192, 1, false, true, false},
        {1ull << 62 | 1, 3, false, true, false}, // one that does not pack, the same rules
        {1ull << 62 | 1, 3, true, false, true},
        {1ull << 62 | 1, 4, true, true, false},
    };
    for (const Step& s : steps) {
        const auto v = seen.Meet(extents, s.id, s.row, s.forTotal);
        EXPECT_EQ(v.newForRow, s.rowNew) << s.id << " row " << s.row;
        EXPECT_EQ(v.newForTotal, s.totalNew) << s.id << " row " << s.row;
    }
}

TEST(SeenRegistry, LinksInTwoRowsMetAtOnceBringTheirExtentsToTheTotalsOnce)
{
    // Two walkers meet the same files through links in their own rows at
    // the same time, as a scan's pool does: whichever takes a file for the
    // totals, each of its extents counts there exactly once.
    SeenRegistry seen;
    const std::uint32_t inodes = seen.Space(SeenRegistry::SpaceKind::Inodes, 1);
    const std::uint32_t extents = seen.Space(SeenRegistry::SpaceKind::Extents, 1);
    constexpr std::uint64_t kFiles = 20000;
    constexpr std::uint64_t kExtents = 4;
    std::atomic<std::uint64_t> inTotals{0};
    std::atomic<std::uint64_t> inRows{0};
    std::vector<std::thread> threads;
    for (std::uint32_t row = 0; row < 2; ++row)
        threads.emplace_back([&, row] {
            for (std::uint64_t f = 0; f < kFiles; ++f) {
                const bool forTotal = seen.Meet(inodes, f, row).newForTotal;
                for (std::uint64_t k = 0; k < kExtents; ++k) {
                    const std::uint64_t id = (f * kExtents + k) * 4096;
                    const auto v = seen.Meet(extents, id, row, forTotal);
                    inTotals += v.newForTotal;
                    inRows += v.newForRow;
                    // Half of them are let go once counted (no other file refers to them).
                    if (k % 2)
                        seen.Forget(extents, id);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(inTotals.load(), kFiles * kExtents);
    EXPECT_EQ(inRows.load(), 2 * kFiles * kExtents);
}
