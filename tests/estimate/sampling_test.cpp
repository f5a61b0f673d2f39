// Sampling: a large file made of compressible and random blocks, estimated
// from a tenth of its units, lands within its stated bound of the full
// reading. Works on any file system (the btrfs model's arithmetic is used).
#include "estimate/Estimator.h"
#include "estimate/EstimateData.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using namespace densora::estimate;
using namespace densora::test;

namespace {

constexpr std::size_t K = 1024;

// size bytes (80 MiB unless said): runs of text and random data of uneven
// lengths, so that evenly spread samples cannot line up with the pattern.
void WriteMixed(const std::string& path, std::size_t size = 80 * K * K, unsigned firstSeed = 10)
{
    Bytes all;
    unsigned seed = firstSeed;
    std::size_t run = 96 * K;
    while (all.size() < size) {
        const Bytes part = (seed % 3 == 0) ? RandomBytes(run, seed) : TextBytes(run, seed);
        all.insert(all.end(), part.begin(), part.end());
        run = 64 * K + (seed * 37 % 17) * 32 * K;
        ++seed;
    }
    all.resize(size);
    ASSERT_TRUE(WriteAt(path, all));
    // Written out, so that no extent is still in flight (ext4 shows those as
    // unwritten, which the btrfs model would take for preallocated space).
    ::sync();
}

EstimateOptions Options(bool full)
{
    EstimateOptions o;
    o.full = full;
    o.sampleThreshold = 16 * K * K;
    return o;
}

TEST(Sampling, StaysWithinItsBoundReadingATenth)
{
    TempTree tree("estimate");
    ASSERT_EQ(::mkdir(tree.Path("big").c_str(), 0755), 0);
    WriteMixed(tree.Path("big/mixed"));
    ASSERT_TRUE(WriteAt(tree.Path("small"), TextBytes(64 * K)));

    EstimateResult full;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), {"big", "small"}, Options(true), full));
    EstimateResult sampled;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), {"big", "small"}, Options(false), sampled));
    ASSERT_EQ(sampled.rows.size(), 2u);

    const EstimateRow& f = full.rows[0];
    const EstimateRow& s = sampled.rows[0];
    EXPECT_FALSE(f.sampled);
    EXPECT_EQ(f.errorBound, 0);
    ASSERT_TRUE(s.sampled);
    EXPECT_GT(s.errorBound, 0);
    EXPECT_LE(std::abs(s.estimated - f.estimated), s.errorBound)
        << "sampled " << s.estimated << " ± " << s.errorBound << ", full " << f.estimated;
    // From at most a tenth of the data (and a unit's rounding).
    EXPECT_LE(s.bytesRead * 10, s.dataBytes + 10 * 128 * K);

    // The small row is below the threshold: read whole either way, same figure.
    EXPECT_FALSE(sampled.rows[1].sampled);
    EXPECT_EQ(sampled.rows[1].estimated, full.rows[1].estimated);
    EXPECT_EQ(sampled.totalErrorBound, s.errorBound);
}

// Rows under the threshold that hold most of the data are sampled too, so
// that the whole estimate reads a tenth of the data, each sampled row within
// its bound; a row too small for an honest sample is still read whole. The
// NTFS arithmetic (64 KiB units, no write batches) lets rows of a few MiB
// carry enough points.
TEST(Sampling, ReadsATenthOverallWhenRowsUnderTheThresholdHoldMostData)
{
    TempTree tree("estimate");
    WriteMixed(tree.Path("big"), 48 * K * K, 10);
    WriteMixed(tree.Path("mid1"), 16 * K * K, 100);
    WriteMixed(tree.Path("mid2"), 16 * K * K, 200);
    WriteMixed(tree.Path("mid3"), 16 * K * K, 300);
    ASSERT_TRUE(WriteAt(tree.Path("small"), TextBytes(64 * K)));
    const std::vector<std::string> names = {"big", "mid1", "mid2", "mid3", "small"};
    EstimateOptions o = Options(true);
    o.model = FsModel::Ntfs;

    EstimateResult full;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), names, o, full));
    o.full = false;
    EstimateResult sampled;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), names, o, sampled));
    ASSERT_EQ(sampled.rows.size(), names.size());
    ASSERT_EQ(full.rows.size(), names.size());

    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const EstimateRow& s = sampled.rows[i];
        const EstimateRow& f = full.rows[i];
        EXPECT_TRUE(s.sampled) << s.name;
        EXPECT_GT(s.errorBound, 0) << s.name;
        EXPECT_LE(std::abs(s.estimated - f.estimated), s.errorBound)
            << s.name << ": sampled " << s.estimated << " ± " << s.errorBound << ", full " << f.estimated;
    }
    EXPECT_FALSE(sampled.rows.back().sampled);
    EXPECT_EQ(sampled.rows.back().estimated, full.rows.back().estimated);
    // A tenth of all the data at most: what the points really read, not
    // only what they read on average.
    EXPECT_LE(sampled.totalBytesRead * 10, sampled.totalDataBytes)
        << "read " << sampled.totalBytesRead << " of " << sampled.totalDataBytes;
    EXPECT_LE(std::abs(sampled.totalEstimated - full.totalEstimated), sampled.totalErrorBound);
}

// A row just large enough to be sampled still needs its fewest points, more
// than its share of the tenth pays for: the other sampled rows take fewer, so
// that the whole estimate still reads no more than a tenth. Rows of 1 MiB are
// too small to sample and are read whole.
TEST(Sampling, ARowAtItsFewestPointsLeavesLessForTheOthers)
{
    TempTree tree("estimate");
    WriteMixed(tree.Path("big"), 48 * K * K, 10);
    WriteMixed(tree.Path("edge"), 17 * K * K, 100);
    const std::vector<std::string> names = {"big", "edge", "s1", "s2", "s3"};
    for (unsigned i = 1; i <= 3; ++i)
        ASSERT_TRUE(WriteAt(tree.Path("s" + std::to_string(i)), TextBytes(K * K, i)));
    EstimateOptions o = Options(true);
    o.model = FsModel::Ntfs;
    EstimateResult full;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), names, o, full));
    o.full = false;
    EstimateResult sampled;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), names, o, sampled));
    ASSERT_EQ(sampled.rows.size(), names.size());

    for (std::size_t i = 0; i < 2; ++i) {
        const EstimateRow& s = sampled.rows[i];
        ASSERT_TRUE(s.sampled) << s.name;
        EXPECT_LE(std::abs(s.estimated - full.rows[i].estimated), s.errorBound)
            << s.name << ": sampled " << s.estimated << " ± " << s.errorBound << ", full " << full.rows[i].estimated;
    }
    for (std::size_t i = 2; i < names.size(); ++i) {
        EXPECT_FALSE(sampled.rows[i].sampled) << names[i];
        EXPECT_EQ(sampled.rows[i].estimated, full.rows[i].estimated) << names[i];
    }
    EXPECT_LE(sampled.totalBytesRead * 10, sampled.totalDataBytes)
        << "read " << sampled.totalBytesRead << " of " << sampled.totalDataBytes;
}

// A tree that interleaves text and packed files, each with a tail of a few
// bytes past its last whole unit: evenly spread points over the tree as it
// lies hit the two kinds in uneven numbers and, now and then, a tail that
// takes a whole block for a hundred bytes. Ordered by kind and with the
// tails counted one by one, the sample keeps to a narrow bound that holds.
TEST(Sampling, InterleavedKindsAndShortTailsKeepANarrowBound)
{
    struct Case {
        const char* name;
        FsModel model;
    };
    for (const Case c : {Case{"btrfs", FsModel::Btrfs}, Case{"NTFS", FsModel::Ntfs}}) {
        SCOPED_TRACE(c.name);
        TempTree tree("estimate");
        ASSERT_EQ(::mkdir(tree.Path("tree").c_str(), 0755), 0);
        for (unsigned i = 0; i < 150; ++i) {
            const std::string dir = tree.Path("tree/d" + std::to_string(i));
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            ASSERT_TRUE(WriteAt(dir + "/notes.txt", TextBytes(128 * K + 100, i)));
            ASSERT_TRUE(WriteAt(dir + "/notes.gz", RandomBytes(128 * K + 100, i)));
        }
        ::sync();
        EstimateOptions o = Options(true);
        o.model = c.model;
        EstimateResult full;
        ASSERT_TRUE(EstimateFolder(tree.Folder(), {"tree"}, o, full));
        o.full = false;
        EstimateResult sampled;
        ASSERT_TRUE(EstimateFolder(tree.Folder(), {"tree"}, o, sampled));
        ASSERT_EQ(sampled.rows.size(), 1u);
        const EstimateRow& s = sampled.rows[0];
        const EstimateRow& f = full.rows[0];
        ASSERT_TRUE(s.sampled);
        EXPECT_GT(s.errorBound, 0);
        EXPECT_LE(std::abs(s.estimated - f.estimated), s.errorBound)
            << "sampled " << s.estimated << " ± " << s.errorBound << ", full " << f.estimated;
        // Within two points of saving, with a bound of five at most. Over
        // the tree as it lies, btrfs was eight points off and both bounds
        // were wider than nine.
        EXPECT_LE(std::abs(s.estimated - f.estimated) * 50, s.size)
            << "sampled " << s.estimated << ", full " << f.estimated << " of " << s.size;
        EXPECT_LE(s.errorBound * 20, s.size) << "bound " << s.errorBound << " of " << s.size;
        EXPECT_LE(sampled.totalBytesRead * 10, sampled.totalDataBytes)
            << "read " << sampled.totalBytesRead << " of " << sampled.totalDataBytes;
    }
}

TEST(Sampling, CancelStopsAndSaysSo)
{
    TempTree tree("estimate");
    WriteMixed(tree.Path("mixed"));
    std::atomic<bool> cancel{true};
    EstimateResult result;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), {}, Options(true), result, &cancel));
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.totalBytesRead, 0u);
}

TEST(Sampling, UnreadableEntriesAreCounted)
{
    TempTree tree("estimate");
    ASSERT_TRUE(WriteAt(tree.Path("fine"), TextBytes(10 * K)));
    EstimateResult result;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), {"fine", "missing"}, Options(true), result));
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0].skipped, 0u);
    EXPECT_EQ(result.rows[1].skipped, 1u);
    EXPECT_EQ(result.totalSkipped, 1u);
    EXPECT_FALSE(EstimateFolder(tree.Path("no-such-folder"), {}, Options(true), result));
}

} // namespace
