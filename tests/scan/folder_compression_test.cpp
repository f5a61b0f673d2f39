// GetFolderSize with mode 1 and -1: every folder of the tree switched, sizes
// measured, contents unchanged.
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "scan/ScanThread.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

struct Sums {
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
};

// Starts both sums at zero, so the result is this call's own figures. Mode 1 compresses, -1
// decompresses and 0 only measures.
Sums Measure(const std::string& folder, std::int32_t mode)
{
    Sums s;
    TScan::GetFolderSize(folder, s.size, s.onDisk, mode);
    return s;
}

// An attribute that cannot be read counts as not compressed. O_DIRECTORY makes the open fail on
// anything but a folder.
bool NtfsFolderCompressed(const std::string& path)
{
    const densora::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto attrib = densora::platform::ReadNtfsAttrib(fd.get());
    return attrib && (*attrib & densora::platform::kNtfsCompressed);
}

} // namespace

TEST(FolderCompression, BtrfsModesCompressAndDecompressTheWholeTree)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    for (const char* dir : {"tree", "tree/sub", "tree/sub/deeper", "tree/empty"})
        ASSERT_EQ(::mkdir(fs.Path(dir).c_str(), 0755), 0);
    const std::vector<std::string> files = {fs.Path("tree/a.txt"), fs.Path("tree/sub/b.txt"),
                                            fs.Path("tree/sub/deeper/c.txt")};
    for (const auto& f : files)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(f, 2 * kMiB));
    // Without the sync the extents may not be allocated yet, and the sizes on disk would not be
    // settled.
    fs.Sync();
    const auto sums = densora::test::ContentChecksums(files);
    const std::string top = fs.Path("tree/");

    // The baseline: three files of 2 MiB take their full 6 MiB on disk, so a smaller figure later
    // comes from the switch and not from the way the files were written.
    const Sums plain = Measure(top, 0);
    EXPECT_EQ(plain.size, 6 * kMiB);
    EXPECT_EQ(plain.onDisk, 6 * kMiB);

    // The accumulators are added to, not reset.
    Sums during{100, 200};
    TScan::GetFolderSize(top, during.size, during.onDisk, 1);
    // 100 is what the accumulator held before the call; the three files add 6291456 to it.
    EXPECT_EQ(during.size, 100 + 6 * kMiB);
    fs.Sync();
    const Sums packed = Measure(top, 0);
    EXPECT_EQ(packed.size, 6 * kMiB);
    // Less than a sixth of the logical size remains, while the checksums below show that the
    // contents read back the same.
    EXPECT_LT(packed.onDisk, kMiB);
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
    // Every folder was switched: new files anywhere in the tree compress.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/empty/new.txt"), 2 * kMiB));
    fs.Sync();
    // The folder was empty during the walk, so the new file can have got its compression only from
    // the folder it was created in.
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/empty/new.txt")), kMiB / 4);

    (void)Measure(top, -1);
    fs.Sync();
    const Sums back = Measure(top, 0);
    // The file added to tree/empty makes it four files, so 8 MiB instead of 6.
    EXPECT_EQ(back.size, 8 * kMiB);
    EXPECT_EQ(back.onDisk, 8 * kMiB);
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
}

// One file in the first folder refuses the switch; the file in the second must still be
// compressed, and both must be measured.
TEST(FolderCompression, BtrfsFailureInOneFolderDoesNotStopTheWalk)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    for (const char* dir : {"tree", "tree/first", "tree/second"})
        ASSERT_EQ(::mkdir(fs.Path(dir).c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/first/locked"), 2 * kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/second/open"), 2 * kMiB));
    ASSERT_EQ(::chmod(fs.Path("tree/first/locked").c_str(), 0444), 0);
    fs.Sync();
    const Sums during = Measure(fs.Path("tree/"), 1);
    // The locked file counts with its 2 MiB although it was not switched.
    EXPECT_EQ(during.size, 4 * kMiB);
    fs.Sync();
    // An exact 2 MiB means the refused file was left as it was written.
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("tree/first/locked")), 2 * kMiB);
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/second/open")), kMiB / 4);
}

// The folders are switched while still empty and the files are written afterwards, so the files
// are compressed because their folder is marked, not because the walk rewrote them.
TEST(FolderCompression, Ntfs3gModesSwitchEveryFolder)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ntfs3g);
    for (const char* dir : {"tree", "tree/sub", "tree/sub/deeper"})
        ASSERT_EQ(::mkdir(fs.Path(dir).c_str(), 0755), 0);
    const std::string top = fs.Path("tree/");
    (void)Measure(top, 1);
    for (const char* dir : {"tree", "tree/sub", "tree/sub/deeper"})
        EXPECT_TRUE(NtfsFolderCompressed(fs.Path(dir))) << dir;

    const std::vector<std::string> files = {fs.Path("tree/a.txt"), fs.Path("tree/sub/deeper/b.txt")};
    for (const auto& f : files)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(f, 2 * kMiB));
    fs.Sync();
    // Taken while the files are compressed, to be compared again after the folders have been
    // switched back.
    const auto sums = densora::test::ContentChecksums(files);
    const Sums packed = Measure(top, 0);
    EXPECT_EQ(packed.size, 4 * kMiB);
    // Both files together must take less than half of their 4 MiB.
    EXPECT_LT(packed.onDisk, 2 * kMiB);

    // Folders switch back; the files stay as ntfs-3g wrote them, unchanged.
    const Sums during = Measure(top, -1);
    // Decompressing measures as well: the logical size stays at two files of 2 MiB.
    EXPECT_EQ(during.size, 4 * kMiB);
    for (const char* dir : {"tree", "tree/sub", "tree/sub/deeper"})
        EXPECT_FALSE(NtfsFolderCompressed(fs.Path(dir))) << dir;
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
}
