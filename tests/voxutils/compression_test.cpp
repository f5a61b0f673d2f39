// SetCompression and SetFolderCompression on real btrfs and ntfs-3g volumes:
// sizes on disk before and after, contents unchanged, and what a folder walk
// refuses.
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "voxutils/VoxUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Names of a folder's entries in the order the file system lists them.
std::vector<std::string> ListingOrder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// A small tree: two files at the top, one in a subfolder and one a level deeper.
std::vector<std::string> MakeTree(const LoopMount& fs, const std::string& top)
{
    EXPECT_EQ(::mkdir(fs.Path(top).c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(fs.Path(top + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(fs.Path(top + "/sub/deeper").c_str(), 0755), 0);
    const std::vector<std::string> files = {fs.Path(top + "/a.txt"), fs.Path(top + "/b.txt"),
                                            fs.Path(top + "/sub/c.txt"), fs.Path(top + "/sub/deeper/d.txt")};
    for (const auto& f : files)
        EXPECT_TRUE(densora::test::WriteCompressibleFile(f, 2 * kMiB));
    return files;
}

} // namespace

TEST(SetCompression, BtrfsFileShrinksAndComesBack)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const std::string file = fs.Path("text");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 4 * kMiB));
    fs.Sync();
    const std::uint64_t sum = densora::test::ContentChecksum(file);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), 4 * kMiB);

    ASSERT_TRUE(SetCompression(file, false));
    fs.Sync();
    const std::int64_t compressed = densora::test::MeasuredSizeOnDisk(file);
    EXPECT_LT(compressed, kMiB / 2);
    EXPECT_EQ(densora::test::ContentChecksum(file), sum);

    ASSERT_TRUE(SetCompression(file, true));
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), 4 * kMiB);
    EXPECT_EQ(densora::test::ContentChecksum(file), sum);
    // Decompressing what is not compressed is fine and changes nothing.
    ASSERT_TRUE(SetCompression(file, true));
    EXPECT_EQ(densora::test::ContentChecksum(file), sum);
}

TEST(SetCompression, BtrfsDecompressKeepsHolesAndModificationTime)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // Compressible data at both ends of a 62 MiB hole.
    const std::string file = fs.Path("sparse");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tail"), kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, kMiB));
    {
        const std::string tail = densora::test::ReadWholeFile(fs.Path("tail"));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 63 * kMiB), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    ASSERT_TRUE(SetCompression(file, false));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(file), kMiB / 4);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::uint64_t sum = densora::test::ContentChecksum(file);

    ASSERT_TRUE(SetCompression(file, true));
    fs.Sync();
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(densora::test::ContentChecksum(file), sum);
    EXPECT_EQ(after.st_size, 64 * kMiB);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), 2 * kMiB);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Where the first byte of a file lies on the device (FIEMAP).
std::uint64_t PhysicalStart(const std::string& path)
{
    alignas(8) unsigned char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    if (fd >= 0)
        ::close(fd);
    return ok ? map->fm_extents[0].fe_physical : 0;
}

TEST(SetCompression, BtrfsDecompressLeavesPlainDataInPlace)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // Rewriting data that is not compressed would cost I/O and unshare it
    // from snapshots and clones.
    const std::string file = fs.Path("plain");
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(file, 4 * kMiB));
    fs.Sync();
    const std::uint64_t before = PhysicalStart(file);
    ASSERT_NE(before, 0u);
    ASSERT_TRUE(SetCompression(file, true));
    fs.Sync();
    EXPECT_EQ(PhysicalStart(file), before);
}

TEST(SetCompression, BtrfsDecompressHoldsEvenWhenTheMountCompresses)
{
    // "none" rather than no property: without one, a compress mount option
    // would compress the data again on its next write.
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 0, "compress=zstd");
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    const std::string file = fs.Path("folder/text");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 4 * kMiB));
    fs.Sync();
    ASSERT_LT(densora::test::MeasuredSizeOnDisk(file), kMiB / 2);

    ASSERT_TRUE(SetFolderCompression(fs.Path("folder"), true, true));
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), 4 * kMiB);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 4 * kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("folder/new"), 4 * kMiB));
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), 4 * kMiB);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("folder/new")), 4 * kMiB);
}

TEST(SetCompression, ReadOnlyFileGivesFalseAndKeepsItsData)
{
    for (const LoopFs kind : {LoopFs::Btrfs, LoopFs::Ntfs3g}) {
        MOUNT_OR_SKIP(fs, kind);
        const std::string file = fs.Path("locked");
        ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 2 * kMiB));
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if ((st.st_mode & 0222) != 0)
            continue; // this mount shows every file writable; the attribute test covers it
        fs.Sync();
        const std::uint64_t sum = densora::test::ContentChecksum(file);
        const std::int64_t onDisk = densora::test::MeasuredSizeOnDisk(file);
        EXPECT_FALSE(SetCompression(file, false));
        fs.Sync();
        EXPECT_EQ(densora::test::ContentChecksum(file), sum);
        EXPECT_EQ(densora::test::MeasuredSizeOnDisk(file), onDisk);
    }
}

TEST(SetCompression, UnsupportedFileSystemsSayNo)
{
    for (const LoopFs kind : {LoopFs::Ext4, LoopFs::Tmpfs}) {
        MOUNT_OR_SKIP(fs, kind);
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("file"), kMiB));
        EXPECT_FALSE(SetCompression(fs.Path("file"), false));
        EXPECT_FALSE(SetCompression(fs.Root(), false));
        EXPECT_FALSE(SetFolderCompression(fs.Root(), false, true));
    }
}

TEST(SetFolderCompression, BtrfsTreeCompressesAndDecompresses)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const auto files = MakeTree(fs, "tree");
    fs.Sync();
    const auto sums = densora::test::ContentChecksums(files);
    for (const auto& f : files)
        EXPECT_EQ(densora::test::MeasuredSizeOnDisk(f), 2 * kMiB) << f;

    ASSERT_TRUE(SetFolderCompression(fs.Path("tree"), false, true));
    fs.Sync();
    for (const auto& f : files)
        EXPECT_LT(densora::test::MeasuredSizeOnDisk(f), kMiB / 4) << f;
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
    // A file made afterwards in a compressed folder is compressed from the start.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/sub/new.txt"), 2 * kMiB));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/sub/new.txt")), kMiB / 4);

    // With the trailing separator the same way back.
    ASSERT_TRUE(SetFolderCompression(fs.Path("tree/"), true, true));
    fs.Sync();
    for (const auto& f : files)
        EXPECT_EQ(densora::test::MeasuredSizeOnDisk(f), 2 * kMiB) << f;
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
}

TEST(SetFolderCompression, NotRecursiveLeavesSubfoldersAlone)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const auto files = MakeTree(fs, "tree");
    ASSERT_TRUE(SetFolderCompression(fs.Path("tree"), false, false));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(files[0]), kMiB / 4);
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(files[1]), kMiB / 4);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(files[2]), 2 * kMiB);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(files[3]), 2 * kMiB);
    // New files in the untouched subfolder stay plain as well.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/sub/new.txt"), 2 * kMiB));
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("tree/sub/new.txt")), 2 * kMiB);
}

TEST(SetFolderCompression, GoesOnPastARefusedEntryAndSaysWhich)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(fs.Path("tree").c_str(), 0755), 0);
    for (const char* name : {"f1", "f2", "f3", "f4", "f5", "f6"})
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path(std::string("tree/") + name), kMiB));
    // The read-only file is the third in listing order.
    const auto order = ListingOrder(fs.Path("tree"));
    ASSERT_EQ(order.size(), 6u);
    const std::string blocker = fs.Path("tree/" + order[2]);
    ASSERT_EQ(::chmod(blocker.c_str(), 0444), 0);
    fs.Sync();
    const std::uint64_t blockerSum = densora::test::ContentChecksum(blocker);

    densora::platform::CompressionResult result;
    densora::platform::CompressionOptions options;
    EXPECT_FALSE(SetFolderCompression(fs.Path("tree"), options, true, result));
    fs.Sync();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::int64_t onDisk = densora::test::MeasuredSizeOnDisk(fs.Path("tree/" + order[i]));
        if (i == 2)
            EXPECT_EQ(onDisk, kMiB) << order[i] << " is read-only";
        else
            EXPECT_LT(onDisk, kMiB / 4) << order[i] << " is switched, before or after the refused one";
    }
    EXPECT_EQ(densora::test::ContentChecksum(blocker), blockerSum);
    ASSERT_EQ(result.Refused(), 1u);
    EXPECT_EQ(result.refusals[0].path, blocker);
    EXPECT_EQ(result.refusals[0].reason, "the file is read-only or access is denied");
    EXPECT_EQ(result.switched, 6); // the folder and five files

    // A refusal deep down is reported; the levels above and beside it are still switched.
    ASSERT_EQ(::mkdir(fs.Path("outer").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(fs.Path("outer/inner").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("outer/inner/locked"), kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("outer/after"), kMiB));
    ASSERT_EQ(::chmod(fs.Path("outer/inner/locked").c_str(), 0444), 0);
    EXPECT_FALSE(SetFolderCompression(fs.Path("outer"), false, true));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("outer/after")), kMiB / 4);
}

TEST(SetFolderCompression, LinksAndSpecialFilesArePassedOverNotFollowed)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(fs.Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(fs.Path("elsewhere").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("elsewhere/big"), 2 * kMiB));
    ASSERT_EQ(::symlink("../elsewhere", fs.Path("tree/a-link").c_str()), 0);
    ASSERT_EQ(::mkfifo(fs.Path("tree/b-fifo").c_str(), 0644), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("tree/c-data"), 2 * kMiB));
    // The link and the fifo hold no data of their own: the walk goes on past
    // them and compresses the real file, whatever the listing order.
    EXPECT_TRUE(SetFolderCompression(fs.Path("tree"), false, true));
    fs.Sync();
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("tree/c-data")), kMiB);
    // Nothing behind the link was touched.
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("elsewhere/big")), 2 * kMiB);
    // A link given as the folder itself is refused outright.
    EXPECT_FALSE(SetFolderCompression(fs.Path("tree/a-link"), false, true));
}

TEST(SetFolderCompression, Ntfs3gFolderTree)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ntfs3g);
    ASSERT_EQ(::mkdir(fs.Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(fs.Path("tree/sub").c_str(), 0755), 0);
    // Folders only: an empty tree switches both ways.
    ASSERT_TRUE(SetFolderCompression(fs.Path("tree"), false, true));
    // Files made in compressed folders are compressed by ntfs-3g itself.
    const std::vector<std::string> files = {fs.Path("tree/a.txt"), fs.Path("tree/sub/b.txt")};
    for (const auto& f : files)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(f, 2 * kMiB));
    fs.Sync();
    const auto sums = densora::test::ContentChecksums(files);
    for (const auto& f : files)
        EXPECT_LT(densora::test::MeasuredSizeOnDisk(f), kMiB) << f;
    // Compressing again: every file already is, so the walk succeeds.
    EXPECT_TRUE(SetFolderCompression(fs.Path("tree"), false, true));
    // Existing files follow the folders by being written anew, data unchanged.
    EXPECT_TRUE(SetFolderCompression(fs.Path("tree"), true, true));
    EXPECT_EQ(densora::test::ContentChecksums(files), sums);
    fs.Sync();
    for (const auto& f : files)
        EXPECT_GE(densora::test::MeasuredSizeOnDisk(f), 2 * kMiB) << f;

    // A single plain file the same way, either direction.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("plain"), 2 * kMiB));
    const std::uint64_t plainSum = densora::test::ContentChecksum(fs.Path("plain"));
    EXPECT_TRUE(SetCompression(fs.Path("plain"), false));
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("plain")), kMiB);
    EXPECT_TRUE(SetCompression(fs.Path("plain"), true));
    EXPECT_EQ(densora::test::ContentChecksum(fs.Path("plain")), plainSum);
}
