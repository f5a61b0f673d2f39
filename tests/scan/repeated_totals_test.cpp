// The totals of a folder whose rows share inodes and extents, scanned again
// and again with several walkers side by side: every run must give the
// figures of an independent count, whichever walker meets a shared file or
// extent first. Also run under ThreadSanitizer (./dev test).
#include "scan/FixtureTree.h"
#include "scan/ScanThread.h"
#include "support/BtrfsReference.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using namespace densora::test;

namespace {

// Rows a to d, each started by a walker of its own at the same moment:
//   a/linked, b/linked-too   one file with two links (many extents)
//   b/copy, d/copy           two reflinked copies of c/orig
//   c/to-orig, to-a          symbolic links
//   plain files in every row and beside them
void MakeSharingFixture(LoopMount& m)
{
    const std::string t = m.Path("t");
    for (const char* d : {"", "/a", "/b", "/c", "/d"})
        ASSERT_EQ(::mkdir((t + d).c_str(), 0755), 0) << d;
    // Compressible: 128 KiB of it per extent, so a walker takes a while
    // over the extents of one file.
    for (int i = 0; i < 6; ++i) {
        const std::string linked = t + "/a/linked" + std::to_string(i);
        ASSERT_TRUE(WriteCompressibleFile(linked, std::uint64_t{4} << 20));
        ASSERT_EQ(::link(linked.c_str(), (t + "/b/linked-too" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_TRUE(WriteIncompressibleFile(t + "/c/orig", 1 << 20, 5));
    m.Sync();
    for (const char* copy : {"/b/copy", "/d/copy"}) {
        std::string out;
        ASSERT_EQ(RunProgram({"cp", "--reflink=always", t + "/c/orig", t + copy}, &out), 0) << out;
    }
    ASSERT_EQ(::symlink("orig", (t + "/c/to-orig").c_str()), 0);
    ASSERT_EQ(::symlink("a", (t + "/to-a").c_str()), 0);
    std::uint32_t seed = 11;
    for (const char* plain : {"/a/p", "/b/p", "/c/p", "/d/p", "/d/q", "/top"})
        ASSERT_TRUE(WriteIncompressibleFile(t + plain, 20000, seed++));
    m.Sync();
}

} // namespace

TEST(RepeatedTotals, EveryRunOfSeveralWalkersGivesTheIndependentCount)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 256, "compress=zstd");
    MakeSharingFixture(m);
    if (HasFatalFailure())
        return;
    const std::string t = m.Path("t");
    const CountedFigures expected = IndependentBtrfsCount({t});
    std::map<std::string, CountedFigures> rows;
    for (const char* r : {"a", "b", "c", "d", "to-a", "top"})
        rows[r] = IndependentBtrfsCount({t + "/" + r});
    // The fixture shares across rows: the totals are below the rows' sum.
    std::int64_t rowSum = 0;
    for (const auto& [name, f] : rows)
        rowSum += f.onDisk;
    ASSERT_LT(expected.onDisk + (1 << 20), rowSum);

    // Half of the runs let go of unshared extents after every one, the
    // other half in the usual lots.
    constexpr int kRuns = 200;
    int wrong = 0;
    for (int run = 0; run < kRuns; ++run) {
        TScanSetup setup;
        setup.Measure.ForgetAfter = run % 2 ? 1 : 16384;
        const ScanResult r = RunScan(t + "/", std::make_shared<RecordingSink>(), {}, setup);
        std::map<std::string, CountedFigures> got;
        for (const TNewItemData& item : r.items)
            got[item.Name] = CountedFigures{item.Size, item.CompressedSize};
        const CountedFigures totals{r.totalSize, r.totalCompressed};
        if (got != rows || !(totals == expected)) {
            ++wrong;
            ADD_FAILURE() << "run " << run << ": totals " << r.totalSize << " / " << r.totalCompressed << ", expected "
                          << expected.size << " / " << expected.onDisk;
            if (wrong >= 5)
                break;
        }
    }
    EXPECT_EQ(wrong, 0);
}
