// The NTFS model and the LZNT1 encoder against what ntfs-3g really stores in
// a compressed folder. Needs root for the loop mount.
#include "estimate/Estimator.h"
#include "estimate/EstimateData.h"
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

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
    }
    EXPECT_LE(std::abs(result.totalEstimated - realTotal), realTotal / 100);
}

} // namespace
