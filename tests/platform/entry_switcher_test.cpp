// The per-entry switch over a run: the algorithm and level asked, data left
// alone that already has them, the batched writeback wait, the settings a
// switch leaves behind, and the reason given for each refusal.
#include "platform/BtrfsExtents.h"
#include "platform/Compression.h"
#include "platform/EntrySwitcher.h"
#include "platform/ExtentMoves.h"
#include "platform/UniqueFd.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "support/UserSwitch.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace densora::platform;
using densora::test::ContentChecksum;
using densora::test::LoopFs;
using densora::test::LoopMount;
using densora::test::MeasuredSizeOnDisk;
using densora::test::WriteCompressibleFile;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Text with words of many lengths in an uneven mix, as prose has: unlike a
// repeated line, a strong level finds more in it than a fast one.
bool WriteProse(const std::string& path, std::int64_t bytes, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(2, 11);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = length(random); n > 0; --n)
            w += static_cast<char>(letter(random));
        words.push_back(w);
    }
    // Zipf-like: word k with weight 1/(k+1).
    std::vector<double> weights;
    for (std::size_t k = 0; k < words.size(); ++k)
        weights.push_back(1.0 / static_cast<double>(k + 1));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + 16);
    while (static_cast<std::int64_t>(text.size()) < bytes) {
        text += words[pick(random)];
        text += random() % 12 == 0 ? ".\n" : " ";
    }
    text.resize(static_cast<std::size_t>(bytes));
    const UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string Property(const std::string& path)
{
    char value[64] = {};
    const ssize_t n = ::getxattr(path.c_str(), "btrfs.compression", value, sizeof value - 1);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

bool HasNoProperty(const std::string& path)
{
    char value[8];
    return ::getxattr(path.c_str(), "btrfs.compression", value, sizeof value) < 0 && errno == ENODATA;
}

StoredCompression Stored(const std::string& path)
{
    StoredCompression s;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    EXPECT_EQ(ReadStoredCompression(fd.get(), s), 0) << path;
    return s;
}

std::vector<DataExtent> Extents(const std::string& path)
{
    std::vector<DataExtent> extents;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd && ReadDataExtents(fd.get(), extents)) << path;
    return extents;
}

std::uint64_t SizeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_size);
}

// Every outcome an EntrySwitcher delivered, in order.
struct Outcomes {
    std::vector<std::pair<std::string, CompressionStatus>> list;
    EntrySwitcher::Outcome Callback()
    {
        return [this](const std::string& path, CompressionStatus status, std::int64_t) {
            list.emplace_back(path, status);
        };
    }
    [[nodiscard]] std::map<std::string, CompressionStatus> ByPath() const
    {
        std::map<std::string, CompressionStatus> out;
        for (const auto& [path, status] : list)
            out[path] = status;
        return out;
    }
};

// Switches the named entries of folder through one switcher and flushes it.
std::vector<std::string> SwitchAll(const std::string& folder, const std::vector<std::string>& names,
                                   const CompressionOptions& options, Outcomes& outcomes)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(dir) << folder;
    EntrySwitcher switcher(options, outcomes.Callback());
    for (const std::string& name : names)
        switcher.Switch(dir.get(), name.c_str(), folder + "/" + name);
    switcher.Flush();
    EXPECT_EQ(switcher.Held(), 0u);
    return switcher.Notes();
}

CompressionOptions Compress(CompressionAlgorithm algorithm, int level = 0, bool force = false)
{
    CompressionOptions o;
    o.algorithm = algorithm;
    o.level = level;
    o.force = force;
    return o;
}

// The mount point and the folder it lies in, open to others, for a test that
// runs a part as the user nobody.
void OpenToOthers(const LoopMount& fs)
{
    const std::string root = fs.Root();
    ASSERT_EQ(::chmod(root.substr(0, root.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
}

} // namespace

TEST(EntrySwitcher, TheLevelAskedIsTheLevelUsed)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 512);
    // Two identical copies of a tree of text, one compressed fast, one strong.
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const char* copy : {"fast", "strong"}) {
        ASSERT_EQ(::mkdir(fs.Path(copy).c_str(), 0755), 0);
        for (std::size_t i = 0; i < names.size(); ++i)
            ASSERT_TRUE(
                WriteProse(fs.Path(std::string(copy) + "/" + names[i]), 6 * kMiB, static_cast<std::uint32_t>(i)));
    }
    fs.Sync();
    const std::uint64_t sum = ContentChecksum(fs.Path("fast/a.txt"));
    ASSERT_EQ(sum, ContentChecksum(fs.Path("strong/a.txt")));

    std::int64_t onDisk[2] = {0, 0};
    const struct {
        const char* copy;
        int level;
    } runs[] = {{"fast", 1}, {"strong", 15}};
    for (int r = 0; r < 2; ++r) {
        Outcomes outcomes;
        const std::vector<std::string> notes =
            SwitchAll(fs.Path(runs[r].copy), names, Compress(CompressionAlgorithm::Zstd, runs[r].level), outcomes);
        EXPECT_EQ(notes, std::vector<std::string>{}) << runs[r].copy;
        ASSERT_EQ(outcomes.list.size(), names.size());
        for (const auto& [path, status] : outcomes.list)
            EXPECT_EQ(status, CompressionStatus::Done) << path;
        fs.Sync();
        for (const std::string& name : names) {
            const std::string path = fs.Path(std::string(runs[r].copy) + "/" + name);
            onDisk[r] += MeasuredSizeOnDisk(path);
            EXPECT_EQ(Property(path), "zstd:" + std::to_string(runs[r].level)) << path;
            EXPECT_EQ(Stored(path).bytes[3], SizeOf(path)) << path << ": all of it zstd";
        }
    }
    EXPECT_EQ(ContentChecksum(fs.Path("strong/a.txt")), sum);
    EXPECT_LT(onDisk[0], 24 * kMiB);
    // Level 15 finds noticeably more than level 1 in the same text.
    EXPECT_LT(onDisk[1], onDisk[0] * 95 / 100) << "zstd:15 " << onDisk[1] << " against zstd:1 " << onDisk[0];
}

TEST(EntrySwitcher, EachAlgorithmStoresItsOwnExtentsAndProperty)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    const struct {
        const char* name;
        CompressionAlgorithm algorithm;
        int level;
        std::size_t kernelType; // btrfs' number in the extent items
        const char* property;
    } cases[] = {
        {"lzo", CompressionAlgorithm::Lzo, 0, 2, "lzo"},
        {"zlib9", CompressionAlgorithm::Zlib, 9, 1, "zlib:9"},
        {"zlib", CompressionAlgorithm::Zlib, 0, 1, "zlib"},
        {"zstd-3", CompressionAlgorithm::Zstd, -3, 3, "zstd:-3"},
        {"default", CompressionAlgorithm::Default, 0, 3, "zstd"}, // a mount without compress=
    };
    for (const auto& c : cases) {
        const std::string path = fs.Path(c.name);
        ASSERT_TRUE(WriteCompressibleFile(path, 3 * kMiB));
        fs.Sync();
        const std::uint64_t sum = ContentChecksum(path);
        EXPECT_EQ(SetEntryCompression(path, Compress(c.algorithm, c.level)), CompressionStatus::Done) << c.name;
        fs.Sync();
        const StoredCompression s = Stored(path);
        EXPECT_EQ(s.bytes[c.kernelType], 3u * kMiB) << c.name;
        EXPECT_EQ(s.Total(), 3u * kMiB) << c.name;
        EXPECT_EQ(Property(path), c.property) << c.name;
        EXPECT_EQ(ContentChecksum(path), sum) << c.name;
        EXPECT_LT(MeasuredSizeOnDisk(path), kMiB) << c.name;
    }
    // A folder takes the same value, for what is made in it later.
    ASSERT_EQ(::mkdir(fs.Path("archive").c_str(), 0755), 0);
    EXPECT_EQ(SetEntryCompression(fs.Path("archive"), Compress(CompressionAlgorithm::Zstd, 15)),
              CompressionStatus::Done);
    EXPECT_EQ(Property(fs.Path("archive")), "zstd:15");
}

TEST(EntrySwitcher, DefaultTakesTheMountsCompressOption)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256, "compress=lzo");
    ASSERT_EQ(::mkdir(fs.Path("f").c_str(), 0755), 0);
    EXPECT_EQ(SetEntryCompression(fs.Path("f"), Compress(CompressionAlgorithm::Default)), CompressionStatus::Done);
    EXPECT_EQ(Property(fs.Path("f")), "lzo");
    // A level lzo does not have is refused, not guessed.
    EXPECT_EQ(SetEntryCompression(fs.Path("f"), Compress(CompressionAlgorithm::Default, 5)),
              CompressionStatus::BadLevel);
    EXPECT_EQ(Property(fs.Path("f")), "lzo");
}

TEST(EntrySwitcher, DataAlreadyInTheAlgorithmIsPassedOverUnlessForced)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    const std::vector<std::string> names = {"one", "two", "three"};
    for (const std::string& name : names)
        ASSERT_TRUE(WriteCompressibleFile(fs.Path(name), 2 * kMiB));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("empty"), 0));
    Outcomes first;
    SwitchAll(fs.Root(), names, Compress(CompressionAlgorithm::Zstd, 3), first);
    for (const auto& [path, status] : first.list)
        ASSERT_EQ(status, CompressionStatus::Done) << path;
    fs.Sync();

    const struct {
        const char* what;
        CompressionOptions options;
        CompressionStatus status;
        bool moves;
        std::size_t kernelType;
    } cases[] = {
        // The level is not stored with the data: zstd at another level is zstd.
        {"zstd:9 again", Compress(CompressionAlgorithm::Zstd, 9), CompressionStatus::AlreadyCompressed, false, 3},
        {"zstd:9 forced", Compress(CompressionAlgorithm::Zstd, 9, true), CompressionStatus::Done, true, 3},
        {"lzo", Compress(CompressionAlgorithm::Lzo), CompressionStatus::Done, true, 2},
        {"lzo again", Compress(CompressionAlgorithm::Lzo), CompressionStatus::AlreadyCompressed, false, 2},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::vector<DataExtent>> before;
        for (const std::string& name : names)
            before[name] = Extents(fs.Path(name));
        Outcomes outcomes;
        SwitchAll(fs.Root(), names, c.options, outcomes);
        ASSERT_EQ(outcomes.list.size(), names.size()) << c.what;
        fs.Sync();
        for (const std::string& name : names) {
            const std::string path = fs.Path(name);
            EXPECT_EQ(outcomes.ByPath().at(path), c.status) << c.what << ": " << name;
            const std::vector<ByteRange> stayed = UnmovedRanges(before[name], Extents(path), SizeOf(path));
            EXPECT_EQ(stayed.empty(), c.moves) << c.what << ": " << name;
            EXPECT_EQ(Stored(path).bytes[c.kernelType], 2u * kMiB) << c.what << ": " << name;
        }
    }
    // A file with no data has nothing to compare: it is switched, not passed over.
    EXPECT_EQ(SetEntryCompression(fs.Path("empty"), Compress(CompressionAlgorithm::Zstd)), CompressionStatus::Done);
}

TEST(EntrySwitcher, AKernelThatCannotChooseALevelCompressesAtTheDefaultAndSaysSoOnce)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names)
        ASSERT_TRUE(WriteCompressibleFile(fs.Path(name), 20 * kMiB)); // two pieces each
    fs.Sync();
    // An older kernel: the level flag is unknown to it. (Counted from the
    // switcher's own threads.)
    std::atomic<int> withLevel{0};
    std::atomic<int> without{0};
    CompressionOptions options = Compress(CompressionAlgorithm::Zstd, 15);
    options.defragRange = [&](int fd, DefragRangeArgs& args) {
        if (args.flags & kDefragCompressLevel) {
            ++withLevel;
            errno = EOPNOTSUPP;
            return -1;
        }
        ++without;
        EXPECT_EQ(args.compressType, 3u);
        return DefragRangeIoctl(fd, args);
    };
    Outcomes outcomes;
    const std::vector<std::string> notes = SwitchAll(fs.Root(), names, options, outcomes);
    EXPECT_EQ(notes, std::vector<std::string>{"this kernel cannot choose a level: used zstd's default"});
    for (const auto& [path, status] : outcomes.list)
        EXPECT_EQ(status, CompressionStatus::Done) << path;
    EXPECT_EQ(withLevel.load(), 1) << "asked once, then no more in the run";
    EXPECT_GE(without.load(), 6);
    fs.Sync();
    for (const std::string& name : names)
        EXPECT_LT(MeasuredSizeOnDisk(fs.Path(name)), 2 * kMiB) << name;

    // EINVAL is the other answer such a kernel gives; a single switch says it too.
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("d"), 2 * kMiB));
    options.defragRange = [](int fd, DefragRangeArgs& args) {
        if (args.flags & kDefragCompressLevel) {
            errno = EINVAL;
            return -1;
        }
        return DefragRangeIoctl(fd, args);
    };
    std::vector<std::string> single;
    EXPECT_EQ(SetEntryCompressionAt(AT_FDCWD, fs.Path("d").c_str(), options, single), CompressionStatus::Done);
    EXPECT_EQ(single, std::vector<std::string>{"this kernel cannot choose a level: used zstd's default"});
}

TEST(EntrySwitcher, OutOfRangeLevelsAreRefusedAndChangeNothing)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("file"), kMiB));
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    fs.Sync();
    const std::int64_t onDisk = MeasuredSizeOnDisk(fs.Path("file"));
    const struct {
        CompressionAlgorithm algorithm;
        int level;
    } cases[] = {
        {CompressionAlgorithm::Zstd, 16}, {CompressionAlgorithm::Zstd, -16}, {CompressionAlgorithm::Zlib, 10},
        {CompressionAlgorithm::Zlib, -1}, {CompressionAlgorithm::Lzo, 1},    {CompressionAlgorithm::Default, 99},
    };
    for (const auto& c : cases) {
        for (const char* entry : {"file", "folder"}) {
            EXPECT_EQ(SetEntryCompression(fs.Path(entry), Compress(c.algorithm, c.level)), CompressionStatus::BadLevel)
                << entry << " " << CompressionAlgorithmName(c.algorithm) << " " << c.level;
            EXPECT_TRUE(HasNoProperty(fs.Path(entry))) << entry;
        }
    }
    fs.Sync();
    EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("file")), onDisk);
    // And the limits themselves are taken.
    EXPECT_TRUE(ValidCompressionLevel(CompressionAlgorithm::Zstd, -15));
    EXPECT_TRUE(ValidCompressionLevel(CompressionAlgorithm::Zstd, 15));
    EXPECT_TRUE(ValidCompressionLevel(CompressionAlgorithm::Zlib, 9));
    EXPECT_FALSE(ValidCompressionLevel(CompressionAlgorithm::Lzo, 3));
}

TEST(EntrySwitcher, OnNtfsOnlyItsOwnAlgorithmCanBeHad)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ntfs3g);
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), Compress(CompressionAlgorithm::Zstd)),
              CompressionStatus::AlgorithmUnsupported);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), Compress(CompressionAlgorithm::Default, 3)),
              CompressionStatus::AlgorithmUnsupported);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), Compress(CompressionAlgorithm::Default)), CompressionStatus::Done);
}

TEST(EntrySwitcher, FilesAreHeldForOneWaitAndEachOutcomeArrivesOnce)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 512);
    std::vector<std::string> names;
    std::map<std::string, std::uint64_t> sums;
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        ASSERT_TRUE(WriteCompressibleFile(fs.Path(names.back()), static_cast<std::uint64_t>(64 << 10) * (i % 7 + 1)));
    }
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("random"), 3 * kMiB));
    names.push_back("random");
    ASSERT_EQ(::symlink("f0", fs.Path("link").c_str()), 0);
    names.push_back("link");
    ASSERT_EQ(::mkdir(fs.Path("sub").c_str(), 0755), 0);
    names.push_back("sub");
    // Two names of one file in the same batch: the second is no file "in use".
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("linked"), 2 * kMiB));
    ASSERT_EQ(::link(fs.Path("linked").c_str(), fs.Path("linked2").c_str()), 0);
    names.insert(names.begin() + 3, "linked");
    names.insert(names.begin() + 9, "linked2");
    fs.Sync();
    std::map<std::string, std::vector<DataExtent>> before;
    for (const std::string& name : names) {
        if (name == "link" || name == "sub")
            continue;
        sums[name] = ContentChecksum(fs.Path(name));
        before[name] = Extents(fs.Path(name));
    }

    Outcomes outcomes;
    {
        const UniqueFd dir(::open(fs.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EntrySwitcher switcher(CompressionOptions{}, outcomes.Callback());
        switcher.SetBatchLimits(16, 1 << 30);
        std::size_t most = 0;
        for (const std::string& name : names) {
            switcher.Switch(dir.get(), name.c_str(), name);
            most = std::max(most, switcher.Held());
            EXPECT_EQ(outcomes.list.size() + switcher.Held(), static_cast<std::size_t>(&name - names.data()) + 1);
        }
        EXPECT_LE(most, 15u) << "a batch is settled when it reaches its bound";
        EXPECT_GT(switcher.Held(), 0u);
        switcher.Flush();
        EXPECT_EQ(switcher.Held(), 0u);
    }
    ASSERT_EQ(outcomes.list.size(), names.size());
    const auto byPath = outcomes.ByPath();
    ASSERT_EQ(byPath.size(), names.size()) << "one outcome per entry";
    EXPECT_EQ(byPath.at("link"), CompressionStatus::NotRegular);
    EXPECT_EQ(byPath.at("sub"), CompressionStatus::Done);
    EXPECT_EQ(byPath.at("linked"), CompressionStatus::Done);
    EXPECT_EQ(byPath.at("linked2"), CompressionStatus::AlreadyCompressed) << "by its other name";
    fs.Sync();
    for (const std::string& name : names) {
        if (name == "link" || name == "sub" || name == "linked2")
            continue;
        const std::string path = fs.Path(name);
        EXPECT_EQ(byPath.at(name), CompressionStatus::Done) << name;
        EXPECT_EQ(ContentChecksum(path), sums[name]) << name;
        EXPECT_EQ(UnmovedRanges(before[name], Extents(path), SizeOf(path)), std::vector<ByteRange>{}) << name;
    }
    EXPECT_LT(MeasuredSizeOnDisk(fs.Path("f6")), 100 << 10);

    // Decompress through a switcher too: every byte back out, times exact.
    struct stat was {};
    ASSERT_EQ(::stat(fs.Path("f6").c_str(), &was), 0);
    CompressionOptions decompress;
    decompress.decompress = true;
    Outcomes back;
    SwitchAll(fs.Root(), names, decompress, back);
    fs.Sync();
    for (const auto& [path, status] : back.list)
        EXPECT_EQ(status, path == fs.Root() + "/link" ? CompressionStatus::NotRegular : CompressionStatus::Done)
            << path;
    EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("f6")), 7 * 64 << 10);
    EXPECT_EQ(ContentChecksum(fs.Path("f6")), sums["f6"]);
    struct stat now {};
    ASSERT_EQ(::stat(fs.Path("f6").c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

TEST(EntrySwitcher, DecompressPinsNoneOnlyWhereTheMountCompresses)
{
    const struct {
        const char* mountOptions;
        bool pinned; // "none" kept, else the property removed
    } cases[] = {{"", false}, {"compress=zstd", true}};
    for (const auto& c : cases) {
        MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 0, c.mountOptions);
        ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
        ASSERT_TRUE(WriteCompressibleFile(fs.Path("folder/file"), 2 * kMiB));
        ASSERT_EQ(SetEntryCompression(fs.Path("folder"), false), CompressionStatus::Done);
        // Under compress= the file is written compressed already.
        const CompressionStatus compressed = SetEntryCompression(fs.Path("folder/file"), false);
        ASSERT_TRUE(compressed == CompressionStatus::Done || compressed == CompressionStatus::AlreadyCompressed);
        ASSERT_FALSE(HasNoProperty(fs.Path("folder")));
        for (const char* entry : {"folder", "folder/file"}) {
            EXPECT_EQ(SetEntryCompression(fs.Path(entry), true), CompressionStatus::Done) << c.mountOptions;
            if (c.pinned)
                EXPECT_EQ(Property(fs.Path(entry)), "none") << entry << " with " << c.mountOptions;
            else
                EXPECT_TRUE(HasNoProperty(fs.Path(entry))) << entry << " on a mount that does not compress";
        }
        // What is made in the folder later is stored plain either way.
        ASSERT_TRUE(WriteCompressibleFile(fs.Path("folder/new"), 2 * kMiB));
        fs.Sync();
        EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("folder/new")), 2 * kMiB) << c.mountOptions;
        EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("folder/file")), 2 * kMiB) << c.mountOptions;
    }
}

TEST(EntrySwitcher, UnderCompressForceDecompressIsRefusedNotClaimed)
{
    // compress-force compresses every write whatever the file's setting: a
    // decompress there would rewrite the data compressed and call it done.
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 0, "compress-force=zstd");
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("folder/file"), 2 * kMiB));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("folder/empty"), 0));
    fs.Sync();
    const std::int64_t onDisk = MeasuredSizeOnDisk(fs.Path("folder/file"));
    ASSERT_LT(onDisk, kMiB);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder/file"), true), CompressionStatus::ForcedByMount);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), true), CompressionStatus::ForcedByMount);
    EXPECT_TRUE(HasNoProperty(fs.Path("folder/file")));
    // Nothing compressed to undo: nothing that is not true.
    EXPECT_EQ(SetEntryCompression(fs.Path("folder/empty"), true), CompressionStatus::Done);
    fs.Sync();
    EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("folder/file")), onDisk);
}

TEST(EntrySwitcher, ASwitchRefusedForWantOfSpaceLeavesTheSettingsAsTheyWere)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    for (const char* dir : {"full", "other"})
        ASSERT_EQ(::mkdir(fs.Path(dir).c_str(), 0755), 0);
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("full/big"), 4 * kMiB));
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("other/fine"), 4 * kMiB));
    ASSERT_EQ(::setxattr(fs.Path("other").c_str(), "btrfs.compression", "lzo", 3, 0), 0);
    fs.Sync();
    // The volume runs out of space while the data of "big" is rewritten.
    const struct {
        int err;
        CompressionStatus status;
    } cases[] = {{ENOSPC, CompressionStatus::VolumeFull}, {EDQUOT, CompressionStatus::QuotaExceeded}};
    for (const auto& c : cases) {
        CompressionOptions options;
        options.force = true; // "fine" is compressed after the first round
        options.defragRange = [&](int fd, DefragRangeArgs& args) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_size == 4 * kMiB && ::fgetxattr(fd, "user.big", nullptr, 0) >= 0) {
                errno = c.err;
                return -1;
            }
            return DefragRangeIoctl(fd, args);
        };
        ASSERT_EQ(::setxattr(fs.Path("full/big").c_str(), "user.big", "1", 1, 0), 0);
        Outcomes outcomes;
        std::vector<std::string> notes;
        {
            EntrySwitcher switcher(options, outcomes.Callback());
            for (const char* dir : {"full", "other"}) {
                const UniqueFd parent(::open(fs.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                switcher.Switch(parent.get(), dir, dir);
                const UniqueFd folder(::open(fs.Path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                switcher.Switch(folder.get(), dir == std::string("full") ? "big" : "fine",
                                std::string(dir) + (dir == std::string("full") ? "/big" : "/fine"));
            }
            switcher.Flush();
            notes = switcher.Notes();
        }
        const auto byPath = outcomes.ByPath();
        EXPECT_EQ(byPath.at("full/big"), c.status);
        EXPECT_EQ(byPath.at("other/fine"), CompressionStatus::Done);
        // Neither the file nor its folder is left asking for compression.
        EXPECT_TRUE(HasNoProperty(fs.Path("full/big")));
        EXPECT_TRUE(HasNoProperty(fs.Path("full")));
        EXPECT_EQ(Property(fs.Path("other")), "zstd") << "a folder whose files all fitted keeps its new setting";
        EXPECT_EQ(notes, std::vector<std::string>{
                             "out of space: folders whose files could not be compressed keep their old setting"});
        ASSERT_EQ(::setxattr(fs.Path("other").c_str(), "btrfs.compression", "lzo", 3, 0), 0);
    }
    fs.Sync();
    EXPECT_EQ(MeasuredSizeOnDisk(fs.Path("full/big")), 4 * kMiB);
}

TEST(EntrySwitcher, ADecompressThatCannotKeepTheTimesIsRefusedNotDoneInPlace)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    OpenToOthers(fs);
    // A folder of root's, a compressed file in it that belongs to nobody:
    // nobody may rewrite the file but not make a file beside it.
    ASSERT_EQ(::mkdir(fs.Path("shared").c_str(), 0755), 0);
    const std::string file = fs.Path("shared/theirs");
    ASSERT_TRUE(WriteCompressibleFile(file, 4 * kMiB));
    ASSERT_EQ(SetEntryCompression(file, false), CompressionStatus::Done);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const struct timespec times[2] = {{1000000000, 111}, {1000000001, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    fs.Sync();
    const std::uint64_t sum = ContentChecksum(file);
    const std::int64_t onDisk = MeasuredSizeOnDisk(file);
    ASSERT_LT(onDisk, kMiB);

    const int child = densora::test::AsNobody(
        false, [&] { return SetEntryCompression(file, true) == CompressionStatus::FolderNotWritable; });
    ASSERT_NE(child, 3) << "no user switch";
    EXPECT_EQ(child, 0);
    fs.Sync();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
    EXPECT_EQ(ContentChecksum(file), sum);
    EXPECT_EQ(MeasuredSizeOnDisk(file), onDisk) << "left compressed";
    EXPECT_EQ(Property(file), "zstd");
}

TEST(EntrySwitcher, EachRefusalSaysItsTrueReason)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    OpenToOthers(fs);
    ASSERT_EQ(::mkdir(fs.Path("open").c_str(), 0777), 0);
    // Root's file that anyone may write: nobody may not take it over.
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("open/roots"), kMiB));
    ASSERT_EQ(::chmod(fs.Path("open/roots").c_str(), 0666), 0);
    // nobody's own file that even nobody may not open for reading.
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("open/own"), kMiB));
    ASSERT_EQ(::chown(fs.Path("open/own").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(fs.Path("open/own").c_str(), 0200), 0);
    // A read-only snapshot on a writable mount.
    ASSERT_EQ(densora::test::RunProgram({"btrfs", "subvolume", "create", fs.Path("vol")}), 0);
    ASSERT_TRUE(WriteCompressibleFile(fs.Path("vol/data"), kMiB));
    ASSERT_EQ(densora::test::RunProgram({"btrfs", "subvolume", "snapshot", "-r", fs.Path("vol"), fs.Path("snap")}), 0);
    fs.Sync();

    EXPECT_EQ(SetEntryCompression(fs.Path("snap/data"), false), CompressionStatus::ReadOnlySnapshot);
    EXPECT_EQ(SetEntryCompression(fs.Path("snap"), false), CompressionStatus::ReadOnlySnapshot);
    const int asNobody = densora::test::AsNobody(false, [&] {
        return SetEntryCompression(fs.Path("open/roots"), false) == CompressionStatus::NotOwner &&
               SetEntryCompression(fs.Path("open/own"), false) == CompressionStatus::PermissionDenied;
    });
    ASSERT_NE(asNobody, 3) << "no user switch";
    EXPECT_EQ(asNobody, 0);
    // Out of descriptors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const UniqueFd dir(::open(fs.Path("open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(dir.get() + 1);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::_exit(SetEntryCompressionAt(dir.get(), "roots", CompressionOptions{}) == CompressionStatus::TooManyOpenFiles
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The words: none of these says "read-only" or speaks of data uncompressed.
    const struct {
        CompressionStatus status;
        const char* reason;
    } words[] = {
        {CompressionStatus::NotOwner, "permission denied: owned by another user"},
        {CompressionStatus::PermissionDenied, "permission denied"},
        {CompressionStatus::ReadOnlySnapshot, "the subvolume is a read-only snapshot"},
        {CompressionStatus::QuotaExceeded, "the subvolume's quota (qgroup limit) is used up"},
        {CompressionStatus::TooManyOpenFiles, "too many open files"},
        {CompressionStatus::VolumeFull, "the volume is full"},
        {CompressionStatus::NoSpace, "not enough free space on the volume for the data uncompressed"},
    };
    for (const auto& w : words)
        EXPECT_EQ(std::string(CompressionStatusReason(w.status)), w.reason);
}

TEST(EntrySwitcher, FilesLeftAloneBesideOthersBeingRewrittenNeverTakeTheirLease)
{
    // Files passed over while the batch's threads rewrite others: giving up
    // the write lease of one must never touch another file's (a descriptor
    // closed before its lease once let the lease's release land on a number
    // another thread had just opened, and that file was then "in use").
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 512);
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        names.push_back("f" + std::to_string(i));
        ASSERT_TRUE(WriteCompressibleFile(fs.Path(names.back()), 96 << 10));
    }
    // Every other one compressed already.
    for (std::size_t i = 0; i < names.size(); i += 2)
        ASSERT_EQ(SetEntryCompression(fs.Path(names[i]), false), CompressionStatus::Done);
    fs.Sync();
    for (int round = 0; round < 3; ++round) {
        Outcomes outcomes;
        SwitchAll(fs.Root(), names, Compress(CompressionAlgorithm::Zstd), outcomes);
        ASSERT_EQ(outcomes.list.size(), names.size());
        std::size_t passedOver = 0;
        for (const auto& [path, status] : outcomes.list) {
            EXPECT_TRUE(status == CompressionStatus::Done || status == CompressionStatus::AlreadyCompressed)
                << path << ": " << CompressionStatusReason(status);
            passedOver += status == CompressionStatus::AlreadyCompressed;
        }
        EXPECT_EQ(passedOver, names.size() / 2) << "round " << round;
        // Plain again for the next round, half of them.
        CompressionOptions decompress;
        decompress.decompress = true;
        for (std::size_t i = 1; i < names.size(); i += 2)
            ASSERT_EQ(SetEntryCompression(fs.Path(names[i]), decompress), CompressionStatus::Done);
        fs.Sync();
    }
}
