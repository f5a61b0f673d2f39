// A compress is done only when the file's data really left its old place on
// disk: the map comparison, and the check on real btrfs files.
#include "platform/Compression.h"
#include "platform/ExtentMoves.h"
#include "platform/UniqueFd.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

using namespace densora::platform;
using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint32_t kInline = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED;
constexpr std::uint32_t kEncoded = FIEMAP_EXTENT_ENCODED;

struct MapCase {
    const char* name;
    std::vector<DataExtent> before;
    std::vector<DataExtent> after;
    std::uint64_t size;
    std::vector<ByteRange> stayed;
};

} // namespace

TEST(UnmovedRanges, FindsWhatKeptItsPlace)
{
    const MapCase cases[] = {
        {"all moved", {{0, 100 * kMiB, 2 * kMiB, 0}}, {{0, 300 * kMiB, 128 * kKiB, kEncoded}}, 2 * kMiB, {}},
        {"nothing moved", {{0, 100 * kMiB, 2 * kMiB, 0}}, {{0, 100 * kMiB, 2 * kMiB, 0}}, 2 * kMiB, {{0, 2 * kMiB}}},
        // The fault seen in the field: the head rewritten, the tail left in
        // the old extent, which the file system now lists as a piece of it.
        {"tail left in the old extent",
         {{0, 100 * kMiB, 2 * kMiB, 0}},
         {{0, 300 * kMiB, 1280 * kKiB, kEncoded}, {1280 * kKiB, 100 * kMiB + 1280 * kKiB, 768 * kKiB, 0}},
         2 * kMiB,
         {{1280 * kKiB, 2 * kMiB}}},
        {"split in two, both moved",
         {{0, 100 * kMiB, 2 * kMiB, 0}},
         {{0, 300 * kMiB, 1 * kMiB, 0}, {1 * kMiB, 400 * kMiB, 1 * kMiB, 0}},
         2 * kMiB,
         {}},
        // Each byte has its own address: the tail now at the head's old
        // address has moved all the same.
        {"a piece landed where another piece was",
         {{0, 100 * kMiB, 2 * kMiB, 0}},
         {{0, 300 * kMiB, 1 * kMiB, 0}, {1 * kMiB, 100 * kMiB, 1 * kMiB, 0}},
         2 * kMiB,
         {}},
        {"inline data stays", {{0, 0, 3000, kInline | FIEMAP_EXTENT_LAST}}, {{0, 0, 3000, kInline}}, 3000, {}},
        {"preallocated range stays",
         {{0, 100 * kMiB, 1 * kMiB, 0}, {1 * kMiB, 101 * kMiB, 1 * kMiB, FIEMAP_EXTENT_UNWRITTEN}},
         {{0, 300 * kMiB, 1 * kMiB, kEncoded}, {1 * kMiB, 101 * kMiB, 1 * kMiB, FIEMAP_EXTENT_UNWRITTEN}},
         2 * kMiB,
         {}},
        // Data after a hole must move as well; the hole is no range at all.
        {"data past a hole",
         {{0, 100 * kMiB, 64 * kKiB, 0}, {1 * kMiB, 200 * kMiB, 64 * kKiB, 0}},
         {{0, 300 * kMiB, 64 * kKiB, kEncoded}, {1 * kMiB, 200 * kMiB, 64 * kKiB, 0}},
         1 * kMiB + 64 * kKiB,
         {{1 * kMiB, 1 * kMiB + 64 * kKiB}}},
        {"data written into a hole is no stay",
         {{0, 100 * kMiB, 64 * kKiB, 0}},
         {{0, 300 * kMiB, 64 * kKiB, 0}, {64 * kKiB, 100 * kMiB + 64 * kKiB, 64 * kKiB, 0}},
         128 * kKiB,
         {}},
        {"compressed extent rewritten",
         {{0, 100 * kMiB, 128 * kKiB, kEncoded}},
         {{0, 200 * kMiB, 128 * kKiB, kEncoded}},
         128 * kKiB,
         {}},
        {"compressed extent kept",
         {{0, 100 * kMiB, 128 * kKiB, kEncoded}},
         {{0, 100 * kMiB, 128 * kKiB, kEncoded}},
         128 * kKiB,
         {{0, 128 * kKiB}}},
        // Two pieces of the file in one compressed extent list the same
        // start on disk; the second still there has not moved.
        {"second reference to a compressed extent kept",
         {{0, 100 * kMiB, 64 * kKiB, kEncoded}, {64 * kKiB, 100 * kMiB, 64 * kKiB, kEncoded}},
         {{0, 200 * kMiB, 64 * kKiB, kEncoded}, {64 * kKiB, 100 * kMiB, 64 * kKiB, kEncoded}},
         128 * kKiB,
         {{64 * kKiB, 128 * kKiB}}},
        {"shared data counts like any other",
         {{0, 100 * kMiB, 1 * kMiB, FIEMAP_EXTENT_SHARED}},
         {{0, 100 * kMiB, 1 * kMiB, FIEMAP_EXTENT_SHARED}},
         1 * kMiB,
         {{0, 1 * kMiB}}},
        {"neighbours that stayed are one range",
         {{0, 100 * kMiB, 64 * kKiB, 0}, {64 * kKiB, 500 * kMiB, 64 * kKiB, 0}},
         {{0, 100 * kMiB, 64 * kKiB, 0}, {64 * kKiB, 500 * kMiB, 64 * kKiB, 0}},
         128 * kKiB,
         {{0, 128 * kKiB}}},
        {"block past the end of the file",
         {{0, 100 * kMiB, 8 * kKiB, 0}},
         {{0, 100 * kMiB, 8 * kKiB, 0}},
         5000,
         {{0, 5000}}},
        {"data not yet placed has no place to leave",
         {{0, 0, 1 * kMiB, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN}},
         {{0, 0, 1 * kMiB, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN}},
         1 * kMiB,
         {}},
        {"an empty map after: the data is gone, not kept", {{0, 100 * kMiB, 1 * kMiB, 0}}, {}, 1 * kMiB, {}},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(UnmovedRanges(c.before, c.after, c.size), c.stayed) << c.name;
}

namespace {

// The kernel's number for zstd in a defragment request.
constexpr std::uint32_t kDefragZstd = 3;

bool Defragment(int fd, std::uint64_t begin, std::uint64_t end)
{
    btrfs_ioctl_defrag_range_args args{};
    args.start = begin;
    args.len = end - begin;
    args.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
    args.compress_type = kDefragZstd;
    return ::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args) >= 0;
}

std::vector<DataExtent> Extents(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<DataExtent> extents;
    EXPECT_TRUE(fd && ReadDataExtents(fd.get(), extents)) << path << ": " << std::strerror(errno);
    return extents;
}

std::uint64_t SizeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_size);
}

bool Preallocate(const std::string& path, std::uint64_t from, std::uint64_t length)
{
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::fallocate(fd.get(), 0, static_cast<off_t>(from), static_cast<off_t>(length)) == 0;
}

bool Reflink(const std::string& from, const std::string& to)
{
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return in && out && ::ioctl(out.get(), FICLONE, in.get()) == 0;
}

} // namespace

TEST(CompressCheck, EveryKindOfFileComesOutMovedAndDone)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    using densora::test::WriteCompressibleFile;
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("text"), 2 * kMiB));
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("random"), 3 * kMiB));
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 8 * kMiB));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("small"), 1500));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("preallocated"), 1 * kMiB));
    ASSERT_TRUE(Preallocate(fs.Path("preallocated"), 1 * kMiB, 2 * kMiB));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("twice"), 2 * kMiB));
    ASSERT_EQ(SetEntryCompression(fs.Path("twice"), false), CompressionStatus::Done);
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("original"), 2 * kMiB));
    ASSERT_TRUE(Reflink(fs.Path("original"), fs.Path("copy")));
    fs.Sync();

    CompressionOptions withShared;
    withShared.includeShared = true;
    CompressionOptions forced;
    forced.force = true;
    const struct {
        const char* name;
        CompressionOptions options;
    } cases[] = {
        {"text", {}},         {"random", {}},       {"sparse", {}},
        {"small", {}},        {"preallocated", {}}, {"twice", forced}, // already compressed: rewritten when forced
        {"copy", withShared},
    };
    for (const auto& c : cases) {
        const std::string path = fs.Path(c.name);
        const std::uint64_t sum = densora::test::ContentChecksum(path);
        const std::vector<DataExtent> before = Extents(path);
        EXPECT_EQ(SetEntryCompression(path, c.options), CompressionStatus::Done) << c.name;
        fs.Sync();
        EXPECT_EQ(UnmovedRanges(before, Extents(path), SizeOf(path)), std::vector<ByteRange>{}) << c.name;
        EXPECT_EQ(densora::test::ContentChecksum(path), sum) << c.name;
    }
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("text")), static_cast<std::int64_t>(kMiB / 2));
}

// The defragment passing over the tail without a word, as it did under heavy
// disk load: the first 1.25 MiB rewritten, the rest left in its old extent.
// A rewrite that keeps passing it over is caught and named; one that takes it
// on the retry ends with every byte moved.
TEST(CompressCheck, RangesPassedOverAreRetriedAndReported)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    constexpr std::uint64_t kSize = 2 * kMiB;
    constexpr std::uint64_t kPassedOver = 1280 * kKiB;

    const struct {
        const char* name;
        int passesOverFor; // rewrites of the tail that are skipped, the first pass included
        RewriteCheck::Outcome outcome;
        std::vector<ByteRange> stayed;
    } cases[] = {
        {"taken on the first retry", 1, RewriteCheck::Outcome::Moved, {}},
        {"taken on the last retry", 2, RewriteCheck::Outcome::Moved, {}},
        {"never taken", 1000, RewriteCheck::Outcome::Stayed, {{kPassedOver, kSize}}},
    };
    for (const auto& c : cases) {
        const std::string path = fs.Path(c.name);
        ASSERT_TRUE(densora::test::WriteCompressibleFile(path, kSize));
        fs.Sync();
        const std::uint64_t sum = densora::test::ContentChecksum(path);
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::vector<DataExtent> before;
        ASSERT_TRUE(ReadDataExtents(fd.get(), before));
        ASSERT_FALSE(before.empty());

        int skipsLeft = c.passesOverFor;
        int calls = 0;
        const RewriteRangeFn rewrite = [&](std::uint64_t begin, std::uint64_t end) {
            ++calls;
            if (end > kPassedOver && skipsLeft > 0) {
                --skipsLeft;
                end = kPassedOver; // said yes, did not do it
            }
            return begin >= end || Defragment(fd.get(), begin, end);
        };
        ASSERT_TRUE(rewrite(0, kSize));
        const RewriteCheck check = CheckRewritten(fd.get(), kSize, before, rewrite, 2);
        EXPECT_EQ(check.outcome, c.outcome) << c.name;
        EXPECT_EQ(check.stayed, c.stayed) << c.name;
        EXPECT_LE(calls, 3) << c.name << ": retries beyond the two asked for";
        EXPECT_EQ(densora::test::ContentChecksum(path), sum) << c.name;
    }
}

TEST(CompressCheck, ARewriteThatFailsStopsTheCheckWithItsError)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    const std::string path = fs.Path("file");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(path, 2 * kMiB));
    fs.Sync();
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::vector<DataExtent> before;
    ASSERT_TRUE(ReadDataExtents(fd.get(), before));
    const RewriteCheck check = CheckRewritten(
        fd.get(), 2 * kMiB, before,
        [](std::uint64_t, std::uint64_t) {
            errno = ENOSPC;
            return false;
        },
        2);
    EXPECT_EQ(check.outcome, RewriteCheck::Outcome::Stopped);
    EXPECT_EQ(check.error, ENOSPC);
    EXPECT_EQ(check.stayed, (std::vector<ByteRange>{{0, 2 * kMiB}}));
}

// After a compress killed half way (the state in which the defragment was
// seen passing over the tail of a file of several pieces), the next compress
// says Done only with every byte in a new, compressed extent.
TEST(CompressCheck, CompressAfterAKilledCompressLeavesNoPlainDataBehind)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 512);
    constexpr std::uint64_t kSize = 48 * kMiB;
    for (const int killAfterMs : {20, 60, 120, 200}) {
        const std::string path = fs.Path("big" + std::to_string(killAfterMs));
        ASSERT_TRUE(densora::test::WriteCompressibleFile(path, kSize));
        // Compressed and decompressed once: the data then lies in extents
        // taken over from the decompress's scratch file.
        ASSERT_EQ(SetEntryCompression(path, false), CompressionStatus::Done);
        ASSERT_EQ(SetEntryCompression(path, true), CompressionStatus::Done);
        fs.Sync();
        const std::uint64_t sum = densora::test::ContentChecksum(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(SetEntryCompression(path, false) == CompressionStatus::Done ? 0 : 1);
        ::usleep(static_cast<useconds_t>(killAfterMs) * 1000);
        ::kill(child, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);

        const std::vector<DataExtent> before = Extents(path);
        // The killed run may have got every byte compressed already; then
        // the file is passed over, and the loop below still sees to it that
        // nothing plain was left.
        const CompressionStatus status = SetEntryCompression(path, false);
        EXPECT_TRUE(status == CompressionStatus::Done || status == CompressionStatus::AlreadyCompressed)
            << killAfterMs << " ms: " << CompressionStatusReason(status);
        fs.Sync();
        const std::vector<DataExtent> after = Extents(path);
        if (status == CompressionStatus::Done) {
            EXPECT_EQ(UnmovedRanges(before, after, kSize), std::vector<ByteRange>{}) << killAfterMs << " ms";
        }
        for (const DataExtent& e : after)
            EXPECT_TRUE(e.flags & FIEMAP_EXTENT_ENCODED)
                << killAfterMs << " ms: plain data left at " << e.logical << " (" << e.length << " bytes)";
        EXPECT_EQ(densora::test::ContentChecksum(path), sum) << killAfterMs << " ms";
    }
}
