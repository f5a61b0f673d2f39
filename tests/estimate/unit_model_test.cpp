// The storage arithmetic of one unit, the LZNT1 encoder's format, the btrfs
// codecs' framing and the mount option parser: no file system needed.
#include "estimate/BtrfsCodec.h"
#include "estimate/Lznt1.h"
#include "estimate/UnitModel.h"
#include "estimate/VolumeModel.h"
#include "estimate/EstimateData.h"

#include <gtest/gtest.h>

using namespace densora::estimate;
using namespace densora::test;

namespace {

constexpr std::uint64_t kSector = 4096;

struct ExtentCase {
    const char* what;
    std::uint64_t input;
    std::optional<std::uint64_t> compressed;
    std::optional<std::uint64_t> expected;
};

TEST(BtrfsUnit, KeepsACompressedExtentOnlyWhenItFreesASector)
{
    const ExtentCase cases[] = {
        {"full unit, well compressed", 131072, 20000, 20480},
        {"saves exactly one sector", 131072, 126976, 126976},
        {"saves less than a sector after rounding", 131072, 126977, std::nullopt},
        {"compressor gave up", 131072, std::nullopt, std::nullopt},
        {"output not shorter than input", 8192, 8192, std::nullopt},
        {"a short tail is rounded to sectors before the test", 5000, 3000, 4096},
        {"one sector can never save one", 4096, 10, std::nullopt},
    };
    for (const ExtentCase& c : cases)
        EXPECT_EQ(BtrfsCompressedExtent(c.input, c.compressed, kSector), c.expected) << c.what;
}

TEST(BtrfsUnit, InlineFollowsMaxInlineAndTheSector)
{
    struct Case {
        const char* what;
        std::uint64_t size;
        std::optional<std::uint64_t> compressed;
        std::uint64_t maxInline;
        std::optional<std::uint64_t> expected;
    } const cases[] = {
        {"small text, compressed inline", 3000, 600, 2048, 600},
        {"compressed still above max_inline", 4000, 2100, 2048, std::nullopt},
        {"random below max_inline stays inline as it is", 1000, 1010, 2048, 1000},
        {"random above max_inline takes a block", 3000, 3010, 2048, std::nullopt},
        {"max_inline=0 turns inline off", 100, 20, 0, std::nullopt},
        {"larger than a sector is never inline", 4097, 100, 2048, std::nullopt},
        {"empty file has no data", 0, std::nullopt, 2048, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BtrfsInlineBytes(c.size, c.compressed, kSector, c.maxInline), c.expected) << c.what;
}

TEST(NtfsUnit, CompressedWhenAClusterIsSaved)
{
    EXPECT_EQ(NtfsUnitBytes(65536, 12289, 4096), 16384u);
    EXPECT_EQ(NtfsUnitBytes(65536, 61440, 4096), 61440u);
    EXPECT_EQ(NtfsUnitBytes(65536, 61441, 4096), 65536u); // 16 clusters either way: stored plain
    EXPECT_EQ(NtfsUnitBytes(5000, 100, 4096), 4096u);     // a tail of two clusters saves one
    EXPECT_EQ(NtfsUnitBytes(4000, 100, 4096), 4096u);     // a tail of one cluster cannot save any
    // A short tail that does not compress is still stored packed, a padded
    // stored chunk and its header: more clusters than its data (as ntfs-3g does).
    EXPECT_EQ(NtfsUnitBytes(3696, 4098, 4096), 8192u);
    EXPECT_EQ(NtfsUnitBytes(12000, 3 * 4098, 4096), 16384u);
}

TEST(Lznt1, RoundTripsTextRandomZerosAndShortTails)
{
    const Bytes inputs[] = {
        TextBytes(65536),
        RandomBytes(65536),
        Bytes(65536, 0),
        TextBytes(4097),
        TextBytes(3),
        Bytes{},
        Concat({TextBytes(5000), RandomBytes(7000), Bytes(9000, 'x')}),
    };
    Lznt1Encoder encoder;
    for (const Bytes& in : inputs) {
        std::vector<std::uint8_t> packed;
        const std::size_t n = encoder.Compress(in.data(), in.size(), packed);
        EXPECT_EQ(n, packed.size());
        EXPECT_EQ(encoder.CompressedSize(in.data(), in.size()), n);
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(Lznt1Decompress(packed.data(), packed.size(), back)) << in.size();
        EXPECT_EQ(back, in) << in.size();
    }
}

TEST(Lznt1, ChunkHeadersFollowTheFormat)
{
    Lznt1Encoder encoder;
    // Incompressible: stored, header 0x3FFF (size less three, signature 3, no flag).
    const Bytes random = RandomBytes(4096);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(encoder.Compress(random.data(), random.size(), out), 4098u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x3F);
    // One byte repeated: a literal and one long match, flagged compressed.
    const Bytes same(4096, 'a');
    out.clear();
    const std::size_t n = encoder.Compress(same.data(), same.size(), out);
    ASSERT_LT(n, 64u);
    const unsigned header = out[0] | (unsigned{out[1]} << 8);
    EXPECT_EQ(header & 0xF000u, 0xB000u);
    EXPECT_EQ((header & 0x0FFFu) + 3, n);
}

TEST(Lznt1, RejectsMalformedStreams)
{
    std::vector<std::uint8_t> out;
    const std::uint8_t truncated[] = {0x10, 0xB0, 0x00};
    EXPECT_FALSE(Lznt1Decompress(truncated, sizeof truncated, out));
    // A back reference before the chunk's start.
    const std::uint8_t early[] = {0x02, 0xB0, 0x01, 0x00, 0x00};
    out.clear();
    EXPECT_FALSE(Lznt1Decompress(early, sizeof early, out));
}

TEST(BtrfsCodec, FramesEachAlgorithmAsTheFileSystemDoes)
{
    const Bytes text = TextBytes(131072);
    const Bytes random = RandomBytes(131072);
    for (Algorithm a : {Algorithm::Zstd, Algorithm::Zlib, Algorithm::Lzo}) {
        BtrfsCodec codec(a, DefaultLevel(a), 4096);
        const auto packed = codec.Compress(text.data(), text.size());
        ASSERT_TRUE(packed) << AlgorithmName(a);
        EXPECT_LT(*packed, text.size() / 2) << AlgorithmName(a);
        // Random data grows, and btrfs gives up (zlib and lzo already while compressing).
        const auto grown = codec.Compress(random.data(), random.size());
        EXPECT_FALSE(BtrfsCompressedExtent(random.size(), grown, 4096)) << AlgorithmName(a);
    }
    // lzo: a 4-byte total, then per sector a 4-byte length and the data; a
    // sector of zeros packs into a few bytes, so 32 of them stay small but
    // pay 4 + 32 × 4 bytes of lengths (lzo takes some 44 bytes for a page of zeros).
    const Bytes zeros(131072, 0);
    BtrfsCodec lzo(Algorithm::Lzo, 0, 4096);
    const auto z = lzo.Compress(zeros.data(), zeros.size());
    ASSERT_TRUE(z);
    EXPECT_GT(*z, 4u + 32u * 4u);
    EXPECT_LT(*z, 4u + 32u * 64u);
}

TEST(BtrfsCodec, LevelsAreCheckedPerAlgorithm)
{
    EXPECT_TRUE(ValidLevel(Algorithm::Zstd, 15));
    EXPECT_FALSE(ValidLevel(Algorithm::Zstd, 16));
    EXPECT_FALSE(ValidLevel(Algorithm::Zlib, 0));
    EXPECT_TRUE(ValidLevel(Algorithm::Zlib, 9));
    EXPECT_TRUE(ValidLevel(Algorithm::Lzo, 0));
    EXPECT_FALSE(ValidLevel(Algorithm::Lzo, 1));
    EXPECT_FALSE(ParseAlgorithm("lz4"));
}

TEST(MountOptions, CompressOptionsAndMaxInline)
{
    struct Case {
        const char* options;
        std::optional<Algorithm> algorithm;
        int level;
        bool force;
        std::uint64_t maxInline;
    } const cases[] = {
        {"rw,relatime,space_cache=v2,subvolid=5,subvol=/", std::nullopt, 0, false, 2048},
        {"rw,compress=zstd:3,discard=async", Algorithm::Zstd, 3, false, 2048},
        {"rw,compress-force=zlib:9", Algorithm::Zlib, 9, true, 2048},
        {"rw,compress=lzo,max_inline=0", Algorithm::Lzo, 0, false, 0},
        {"rw,compress", Algorithm::Zlib, 0, false, 2048},
        {"rw,compress=no", std::nullopt, 0, false, 2048},
    };
    for (const Case& c : cases) {
        const MountCompression m = ParseBtrfsOptions(c.options);
        EXPECT_EQ(m.algorithm, c.algorithm) << c.options;
        EXPECT_EQ(m.level, c.level) << c.options;
        EXPECT_EQ(m.force, c.force) << c.options;
        EXPECT_EQ(m.maxInline, c.maxInline) << c.options;
    }
}

} // namespace
