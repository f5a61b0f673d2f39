// The NTFS model and the LZNT1 encoder against what ntfs-3g really stores in
// a compressed folder. Needs root for the loop mount.
#include "estimate/Estimator.h"
#include "estimate/EstimateData.h"
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

using namespace densora::estimate;
using namespace densora::test;

namespace {

constexpr std::size_t K = 1024;

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(NtfsEstimate, Lznt1MatchesWhatNtfs3gStores)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 120);
    const std::string folder = m.Path("c");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(densora::platform::SetEntryCompression(folder, false), densora::platform::CompressionStatus::Done);

    // Real text and a real program: made-up text of a few words lands every
    // unit on the same side of a cluster boundary, which says little.
    Bytes text;
    for (const char* license : {"GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0", "Artistic", "GFDL-1.3", "MPL-2.0"}) {
        const Bytes b = ReadFile(std::string("/usr/share/common-licenses/") + license);
        text.insert(text.end(), b.begin(), b.end());
    }
    ASSERT_GT(text.size(), 100 * K) << "the licence texts of base-files";
    const Bytes program = ReadFile("/proc/self/exe");
    ASSERT_GT(program.size(), 256 * K);
    std::map<std::string, Bytes> files = {
        {"text", text},
        {"program", program},
        {"random", RandomBytes(256 * K)},
        {"mixed", Concat({RandomBytes(128 * K), Bytes(text.begin(), text.begin() + 100 * K), Bytes(200 * K, 0),
                          Bytes(program.begin(), program.begin() + 70 * K)})},
        {"tail", Bytes(text.begin(), text.begin() + 64 * K + 5000)},
        {"small", Bytes(text.begin(), text.begin() + 3000)},
        // Tails that do not compress: ntfs-3g pads a chunk stored as is to a
        // whole chunk and keeps the unit packed while that saves a cluster on
        // a whole unit, so a short tail can take more clusters than its data.
        {"random-800", RandomBytes(800, 3)},
        {"random-3696", RandomBytes(3696, 4)},
        {"random-12000", RandomBytes(12000, 5)},
        {"random-70000", RandomBytes(70000, 6)},
    };
    for (const auto& [name, bytes] : files)
        ASSERT_TRUE(WriteAt(folder + "/" + name, bytes)) << name;
    m.Sync();

    VolumeModel volume;
    ASSERT_TRUE(QueryVolumeModel(folder, volume));
    ASSERT_TRUE(volume.supported);
    ASSERT_EQ(volume.model, FsModel::Ntfs);
    EstimateResult result;
    ASSERT_TRUE(EstimateFolder(folder, {}, OptionsFor(volume, std::nullopt, std::nullopt, true), result));
    EXPECT_EQ(result.totalSkipped, 0u);
    std::int64_t realTotal = 0;
    for (const EstimateRow& row : result.rows) {
        std::int64_t size = 0;
        std::int64_t onDisk = 0;
        ASSERT_TRUE(densora::platform::MeasureFile(folder + "/" + row.name, size, onDisk));
        realTotal += onDisk;
        // The encoder's matches are not ntfs-3g's: a unit may land on the
        // other side of a cluster boundary now and then.
        EXPECT_LE(std::abs(row.estimated - onDisk), std::max<std::int64_t>(2 * 4096, onDisk / 50))
            << row.name << ": estimated " << row.estimated << ", stored " << onDisk;
        if (row.name == "random") {
            EXPECT_EQ(row.estimated, static_cast<std::int64_t>(256 * K));
        }
        if (row.name.rfind("random-", 0) == 0) {
            EXPECT_EQ(row.estimated, onDisk) << row.name;
        }
    }
    EXPECT_LE(std::abs(result.totalEstimated - realTotal), realTotal / 100);
}

// Sparse files as the compress command stores them: its rewrite appends the
// data in order and leaves zero blocks as holes, so every unit with data is
// compressed whole, holes read as zeros. (ntfs-3g keeps a unit uncompressed
// in full when a program writes into a hole of a compressed file without
// reaching the unit's end; that is how a file was written, not what
// compressing it does, so the reference here is the compress command.)
TEST(NtfsEstimate, SparseFilesMatchWhatCompressingStores)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 120);
    const std::string folder = m.Path("plain");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Bytes text;
    for (const char* license : {"GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0", "Artistic", "GFDL-1.3", "MPL-2.0"}) {
        const Bytes b = ReadFile(std::string("/usr/share/common-licenses/") + license);
        text.insert(text.end(), b.begin(), b.end());
    }
    ASSERT_GT(text.size(), 100 * K) << "the licence texts of base-files";
    const auto Text = [&](std::size_t n) { return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct Shape {
        const char* name;
        off_t fileSize;
        std::vector<std::pair<off_t, Bytes>> data;
    };
    const std::vector<Shape> shapes = {
        // Data from a unit's start that ends inside the unit, a hole after it.
        {"ends-in-unit", 1 << 20, {{256 * K, Text(40000)}}},
        // A hole, then data up to the unit's end.
        {"hole-then-data", 1 << 20, {{292144, Text(35536)}}},
        // Several units from an aligned offset, the last one partly data:
        // what the sparse files of the accuracy run look like.
        {"runs-into-hole", 4 << 20, {{640 * K, Text(100 * K)}}},
        // A data unit with a hole of two clusters inside.
        {"hole-inside-unit", 1 << 20, {{256 * K, Text(16 * K)}, {280 * K, Text(40 * K)}}},
        // Data only in the last, partial unit, not up to the end.
        {"last-unit", (1 << 20) + 5000, {{1 << 20, Text(3000)}}},
        // Two data runs in one unit, none at the file's start.
        {"two-runs", 1 << 20, {{512 * K + 100, Text(5000)}, {512 * K + 30000, RandomBytes(9000)}}},
    };
    for (const Shape& s : shapes) {
        const std::string path = folder + "/" + s.name;
        ASSERT_TRUE(WriteAt(path, {})) << s.name;
        ASSERT_EQ(::truncate(path.c_str(), s.fileSize), 0) << s.name;
        for (const auto& [offset, bytes] : s.data)
            ASSERT_TRUE(WriteAt(path, bytes, offset)) << s.name;
    }
    m.Sync();

    VolumeModel volume;
    ASSERT_TRUE(QueryVolumeModel(folder, volume));
    ASSERT_EQ(volume.model, FsModel::Ntfs);
    EstimateResult result;
    ASSERT_TRUE(EstimateFolder(folder, {}, OptionsFor(volume, std::nullopt, std::nullopt, true), result));
    EXPECT_EQ(result.totalSkipped, 0u);
    ASSERT_EQ(result.rows.size(), shapes.size());
    for (const EstimateRow& row : result.rows) {
        const std::string path = folder + "/" + row.name;
        ASSERT_EQ(densora::platform::SetEntryCompression(path, false), densora::platform::CompressionStatus::Done)
            << row.name;
    }
    m.Sync();
    for (const EstimateRow& row : result.rows) {
        std::int64_t size = 0;
        std::int64_t onDisk = 0;
        ASSERT_TRUE(densora::platform::MeasureFile(folder + "/" + row.name, size, onDisk));
        // Units of text and zeros land on the same clusters as ntfs-3g's:
        // allow one cluster for an encoder match that differs.
        EXPECT_LE(std::abs(row.estimated - onDisk), 4096)
            << row.name << ": estimated " << row.estimated << ", stored " << onDisk;
    }
}

} // namespace
