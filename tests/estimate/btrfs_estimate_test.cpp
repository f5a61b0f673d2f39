// The btrfs model against what btrfs really stores: files with a known shape
// are estimated, then compressed (or written under a compressing mount), and
// their real size on disk is read back. Needs root for the loop mount.
#include "estimate/Estimator.h"
#include "estimate/EstimateData.h"
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using namespace densora::estimate;
using namespace densora::test;

namespace {

constexpr std::size_t K = 1024;

struct Shape {
    const char* name;
    std::vector<std::pair<off_t, Bytes>> pieces; // written at their offsets
};

std::vector<Shape> Shapes()
{
    return {
        {"text", {{0, TextBytes(1024 * K)}}},
        {"random", {{0, RandomBytes(512 * K)}}},
        // The unit that does not compress takes the rest of its 512 KiB batch with it.
        {"first-random", {{0, Concat({RandomBytes(128 * K), TextBytes(640 * K)})}}},
        {"middle-random", {{0, Concat({TextBytes(128 * K), RandomBytes(128 * K, 7), TextBytes(768 * K, 3)})}}},
        {"inline-text", {{0, TextBytes(3000)}}},
        {"inline-random", {{0, RandomBytes(1000)}}},
        {"block-random", {{0, RandomBytes(3000)}}},
        {"tail", {{0, TextBytes(3 * 128 * K + 5000)}}},
        {"holes", {{1024 * K, TextBytes(256 * K)}, {3072 * K, TextBytes(300 * K, 5)}}},
    };
}

void WriteShapes(const LoopMount& m, const std::string& folder)
{
    ASSERT_EQ(::mkdir(m.Path(folder).c_str(), 0755), 0);
    for (const Shape& s : Shapes())
        for (const auto& [offset, bytes] : s.pieces)
            ASSERT_TRUE(WriteAt(m.Path(folder + "/" + s.name), bytes, offset)) << s.name;
    m.Sync();
}

std::map<std::string, EstimateRow> Estimate(const std::string& folder, const EstimateOptions& o)
{
    EstimateResult result;
    EXPECT_TRUE(EstimateFolder(folder, {}, o, result));
    EXPECT_EQ(result.totalSkipped, 0u);
    std::map<std::string, EstimateRow> rows;
    for (const EstimateRow& r : result.rows)
        rows[r.name] = r;
    return rows;
}

std::int64_t OnDisk(const std::string& path)
{
    std::int64_t size = 0;
    std::int64_t onDisk = -1;
    EXPECT_TRUE(densora::platform::MeasureFile(path, size, onDisk)) << path;
    return onDisk;
}

// btrfs' own compression code and Debian's libraries are not the same build:
// a compressed extent may differ by a sector now and then.
void ExpectClose(std::int64_t estimated, std::int64_t real, const std::string& what)
{
    const std::int64_t slack = std::max<std::int64_t>(4096, real / 100);
    EXPECT_LE(std::abs(estimated - real), slack) << what << ": estimated " << estimated << ", real " << real;
}

// Two files compressing leaves alone, wholly or in part: a preallocated
// extent partly written, and data without copy-on-write.
void WriteUntouchables(const LoopMount& m, const std::string& folder)
{
    const std::string prealloc = m.Path(folder + "/prealloc");
    int fd = ::open(prealloc.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, 1024 * K), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(WriteAt(prealloc, TextBytes(64 * K)));
    const std::string nocow = m.Path(folder + "/nocow");
    fd = ::open(nocow.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_NOCOW_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(WriteAt(nocow, TextBytes(256 * K)));
    m.Sync();
}

TEST(BtrfsEstimate, MatchesWhatCompressingTheFilesStores)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 200);
    WriteShapes(m, "t");
    WriteUntouchables(m, "t");
    VolumeModel volume;
    ASSERT_TRUE(QueryVolumeModel(m.Path("t"), volume));
    ASSERT_TRUE(volume.supported);
    const EstimateOptions o = OptionsFor(volume, std::nullopt, std::nullopt, true);
    EXPECT_EQ(o.algorithm, Algorithm::Zstd);
    EXPECT_EQ(o.level, 3);
    const auto rows = Estimate(m.Path("t"), o);

    for (const Shape& s : Shapes()) {
        const std::string path = m.Path(std::string("t/") + s.name);
        ASSERT_EQ(rows.count(s.name), 1u) << s.name;
        EXPECT_EQ(rows.at(s.name).onDisk, OnDisk(path)) << s.name << ": today's size on disk";
        ASSERT_EQ(densora::platform::SetEntryCompression(path, false), densora::platform::CompressionStatus::Done)
            << s.name;
    }
    ASSERT_EQ(densora::platform::SetEntryCompression(m.Path("t/prealloc"), false),
              densora::platform::CompressionStatus::Done);
    EXPECT_EQ(densora::platform::SetEntryCompression(m.Path("t/nocow"), false),
              densora::platform::CompressionStatus::NoCow);
    m.Sync();
    for (const Shape& s : Shapes())
        ExpectClose(rows.at(s.name).estimated, OnDisk(m.Path(std::string("t/") + s.name)), s.name);
    // The preallocated extent stays whole beside the rewritten data.
    ExpectClose(rows.at("prealloc").estimated, OnDisk(m.Path("t/prealloc")), "prealloc");
    EXPECT_GT(rows.at("prealloc").estimated, 1024 * 1024);
    EXPECT_EQ(rows.at("nocow").estimated, rows.at("nocow").onDisk);

    // The shapes' own rules, as figures.
    EXPECT_EQ(rows.at("random").estimated, 512 * 1024);
    EXPECT_EQ(rows.at("inline-random").estimated, 1000);
    EXPECT_EQ(rows.at("block-random").estimated, 4096);
    EXPECT_LT(rows.at("inline-text").estimated, 2048);
    EXPECT_GE(rows.at("first-random").estimated, 512 * 1024); // the whole first batch as it is
}

// Under a compressing mount, plain writes give up on a file whose first unit
// does not compress; compress-force never does. Each algorithm in turn.
TEST(BtrfsEstimate, PlainWritesUnderACompressingMount)
{
    struct Case {
        const char* options;
        Algorithm algorithm;
    } const cases[] = {
        {"compress=zstd", Algorithm::Zstd},
        {"compress-force=lzo", Algorithm::Lzo},
        {"compress-force=zlib", Algorithm::Zlib},
    };
    for (const Case& c : cases) {
        MOUNT_OR_SKIP(m, LoopFs::Btrfs, 200, c.options);
        WriteShapes(m, "w");
        VolumeModel volume;
        ASSERT_TRUE(QueryVolumeModel(m.Path("w"), volume));
        EXPECT_EQ(volume.mount.algorithm, c.algorithm) << c.options;
        EstimateOptions o = OptionsFor(volume, std::nullopt, std::nullopt, true);
        o.giveUp = GiveUp::RestOfFile;
        const auto rows = Estimate(m.Path("w"), o);
        for (const Shape& s : Shapes())
            ExpectClose(rows.at(s.name).estimated, OnDisk(m.Path(std::string("w/") + s.name)),
                        std::string(c.options) + " " + s.name);
        if (!volume.mount.force) {
            EXPECT_EQ(rows.at("first-random").estimated, static_cast<std::int64_t>(768 * K)) << "given up";
        }
    }
}

} // namespace
