// GetFolderSize with mode 1 / -1 and the refusals it hands back: each refused
// entry with its path and reason, every other entry switched and measured.
#include "platform/Compression.h"
#include "platform/UniqueFd.h"
#include "scan/ScanThread.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "voxutils/VoxUtils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

using densora::platform::CompressionOptions;
using densora::platform::CompressionResult;
using densora::platform::CompressionStatus;
using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Paths and reasons are sorted, so a comparison does not depend on the order in which the walk met
// the entries.
std::vector<std::pair<std::string, CompressionStatus>> Refusals(const CompressionResult& r)
{
    std::vector<std::pair<std::string, CompressionStatus>> out;
    for (const auto& refusal : r.refusals)
        out.emplace_back(refusal.path, refusal.status);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(CompressWalk, GetFolderSizeHandsBackEveryRefusalAndMeasuresAll)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    for (const char* dir : {"tree", "tree/first", "tree/second"})
        ASSERT_EQ(::mkdir(fs.Path(dir).c_str(), 0755), 0);
    for (const char* f : {"tree/first/locked", "tree/first/fine", "tree/second/shared", "tree/second/fine"})
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path(f), 2 * kMiB));
    ASSERT_EQ(::chmod(fs.Path("tree/first/locked").c_str(), 0444), 0);
    {
        const densora::platform::UniqueFd src(::open(fs.Path("tree/second/shared").c_str(), O_RDONLY | O_CLOEXEC));
        const densora::platform::UniqueFd dst(::open(fs.Path("clone").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::ioctl(dst.get(), FICLONE, src.get()), 0);
    }
    fs.Sync();

    std::int64_t size = 0, onDisk = 0;
    CompressionResult result;
    TScan::GetFolderSize(fs.Path("tree/"), size, onDisk, 1, nullptr, CompressionOptions{}, result, TMeasureOptions{});
    EXPECT_EQ(size, 8 * kMiB);
    EXPECT_EQ(Refusals(result), (std::vector<std::pair<std::string, CompressionStatus>>{
                                    {fs.Path("tree/first/locked"), CompressionStatus::ReadOnly},
                                    {fs.Path("tree/second/shared"), CompressionStatus::Shared}}));
    EXPECT_EQ(result.switched, 5); // three folders, two files
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/first/fine")), kMiB / 4);
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/second/fine")), kMiB / 4);

    // With shared data included, only the read-only file is left; the
    // results of two calls add up in one value.
    CompressionOptions options;
    options.includeShared = true;
    TScan::GetFolderSize(fs.Path("tree/"), size, onDisk, 1, nullptr, options, result, TMeasureOptions{});
    EXPECT_EQ(result.Refused(), 3u);
    EXPECT_EQ(result.refusals.back().path, fs.Path("tree/first/locked"));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/second/shared")), kMiB / 4);
}

TEST(CompressWalk, ALinkNamedAsTheFolderIsRefusedAndNotFollowed)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(fs.Path("real").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("real/data"), 2 * kMiB));
    ASSERT_EQ(::symlink("real", fs.Path("link").c_str()), 0);
    for (const std::string name : {"link", "link/"}) {
        CompressionResult r;
        EXPECT_FALSE(SetFolderCompression(fs.Path(name), CompressionOptions{}, true, r));
        ASSERT_EQ(r.Refused(), 1u) << name;
        EXPECT_EQ(r.refusals[0].path, fs.Path("link"));
        EXPECT_EQ(r.refusals[0].status, CompressionStatus::NotRegular);
        EXPECT_EQ(r.switched, 0);
    }
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("real/data")), 2 * kMiB);
}
