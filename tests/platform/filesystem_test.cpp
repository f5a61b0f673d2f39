// Volume names, sizes on disk and the compressed/sparse attribute on real
// file systems mounted from small images.
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "support/TempTree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <tuple>

using namespace densora::platform;
using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// What the attribute and size calls need to know about one entry: dir is the open folder that
// holds the entry, not the entry itself, and st is the entry's own stat.
struct Entry {
    UniqueFd dir;
    struct stat st {};
};

// Finds name directly under the mount's root. The stat does not follow links, so a link is
// described as itself. A failed stat marks the test as failed but still returns, with st left
// zeroed.
Entry Look(const LoopMount& fs, const std::string& name)
{
    Entry e;
    e.dir = UniqueFd(::open(fs.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(::fstatat(e.dir.get(), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW), 0) << name;
    return e;
}

bool Attribute(const LoopMount& fs, const std::string& name)
{
    const Entry e = Look(fs, name);
    const bool asked = HasCompressedOrSparseAttribute(e.dir.get(), name.c_str(), e.st);
    // The scan's form for many entries of one folder (which answers from
    // stat alone where it can) must say the same.
    struct statfs sf {};
    EXPECT_EQ(::fstatfs(e.dir.get(), &sf), 0);
    struct stat dirSt {};
    EXPECT_EQ(::fstat(e.dir.get(), &dirSt), 0);
    EXPECT_EQ(
        HasCompressedOrSparseAttribute(e.dir.get(), name.c_str(), e.st, dirSt.st_dev, static_cast<long>(sf.f_type)),
        asked)
        << name;
    // And so must the form for a stat made through statx, with its bits.
    struct stat viaStatx {};
    StatxBits bits;
    EXPECT_EQ(StatEntry(e.dir.get(), name.c_str(), viaStatx, bits), 0) << name;
    EXPECT_EQ(HasCompressedOrSparseAttribute(e.dir.get(), name.c_str(), viaStatx, dirSt.st_dev,
                                             static_cast<long>(sf.f_type), bits),
              asked)
        << name;
    return asked;
}

} // namespace

TEST(FsMagic, KnownMagicsHaveNamesAndKinds)
{
    struct Case {
        long magic;
        const char* name;
        FsKind kind;
    } const cases[] = {
        {0x9123683E, "btrfs", FsKind::Btrfs},    {0xEF53, "ext4", FsKind::Other},
        {0x58465342, "xfs", FsKind::Other},      {0x01021994, "tmpfs", FsKind::Other},
        {0x65735546, "fuse", FsKind::Other},     {0x794C7630, "overlay", FsKind::Other},
        {0x9FA0, "proc", FsKind::Pseudo},        {0x62656572, "sysfs", FsKind::Pseudo},
        {0x63677270, "cgroup2", FsKind::Pseudo}, {0x1CD1, "devpts", FsKind::Pseudo},
        {0x6E736673, "nsfs", FsKind::Pseudo},    {0x12345678, "", FsKind::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FsNameOfMagic(c.magic), c.name) << std::hex << c.magic;
        EXPECT_EQ(KindOfMagic(c.magic), c.kind) << std::hex << c.magic;
        EXPECT_EQ(IsPseudoMagic(c.magic), c.kind == FsKind::Pseudo) << std::hex << c.magic;
    }
    // f_type may arrive sign-extended from a 32-bit word.
    EXPECT_EQ(KindOfMagic(static_cast<long>(static_cast<std::int32_t>(0x9123683E))), FsKind::Btrfs);
}

TEST(QueryVolume, ProcIsPseudoAndMissingPathFails)
{
    VolumeInfo info;
    ASSERT_TRUE(QueryVolume("/proc", info));
    EXPECT_EQ(info.name, "proc");
    EXPECT_EQ(info.kind, FsKind::Pseudo);
    EXPECT_FALSE(info.supportsCompression);

    // A failed query must clear the result and not leave the previous volume's name behind. The
    // planted name makes a leftover visible.
    info.name = "stale";
    EXPECT_FALSE(QueryVolume("/nonexistent/densora/folder", info));
    EXPECT_TRUE(info.name.empty());
    EXPECT_FALSE(info.supportsCompression);
}

// statfs gives devtmpfs the same magic as tmpfs, so the magic alone would name it "tmpfs". The
// skips leave the test to machines where /dev is a separate mount of that kind.
TEST(QueryVolume, DevtmpfsIsNamedButMeasuredLikeTmpfs)
{
    struct statfs sf {};
    if (::statfs("/dev", &sf) != 0 || FsNameOfMagic(static_cast<long>(sf.f_type)) != std::string("tmpfs"))
        GTEST_SKIP() << "/dev is not a devtmpfs here";
    std::string mountinfo = densora::test::ReadWholeFile("/proc/self/mountinfo");
    // In mountinfo the mount point is followed by its options, which begin with rw or ro. Matching
    // both together finds /dev itself and not a mount below it such as /dev/shm.
    if (mountinfo.find(" /dev rw") == std::string::npos && mountinfo.find(" /dev ro") == std::string::npos)
        GTEST_SKIP() << "/dev is not a mount of its own here";
    VolumeInfo info;
    ASSERT_TRUE(QueryVolume("/dev", info));
    if (mountinfo.find("devtmpfs") == std::string::npos)
        GTEST_SKIP() << "/dev is a plain tmpfs here";
    EXPECT_EQ(info.name, "devtmpfs");
    EXPECT_EQ(info.kind, FsKind::Other);
    EXPECT_FALSE(info.supportsCompression);
}

TEST(QueryVolume, NamesEachMountAndItsSupport)
{
    struct Case {
        LoopFs fs;
        const char* name;
        bool supports;
    } const cases[] = {
        {LoopFs::Btrfs, "btrfs", true},
        {LoopFs::Ntfs3g, "ntfs-3g", true},
        {LoopFs::Ext4, "ext4", false},
        {LoopFs::Tmpfs, "tmpfs", false},
    };
    for (const auto& c : cases) {
        LoopMount fs(c.fs);
        if (!fs.Ok()) {
            // GTEST_SKIP returns from the whole test, so kinds listed after one that cannot be
            // mounted are not tried.
            GTEST_SKIP() << fs.SkipReason();
        }
        ASSERT_EQ(::mkdir(fs.Path("sub").c_str(), 0755), 0);
        // A folder inside the mount, written with a trailing slash, must give the same answer as
        // the root.
        for (const std::string& where : {fs.Root(), fs.Path("sub") + "/"}) {
            VolumeInfo info;
            ASSERT_TRUE(QueryVolume(where, info)) << where;
            EXPECT_EQ(info.name, c.name) << where;
            EXPECT_EQ(info.supportsCompression, c.supports) << where;
        }
    }
}

TEST(SizeOnDisk, OtherFileSystemsUseAllocatedBlocks)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ext4);
    // The extra 100 bytes reach into one more block, which is allocated whole. That is why the
    // size on disk is checked to be at least the length, not equal to it.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("text"), 3 * kMiB + 100));
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 8 * kMiB));
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("text")), densora::test::BlocksSizeOnDisk(fs.Path("text")));
    EXPECT_GE(densora::test::MeasuredSizeOnDisk(fs.Path("text")), 3 * kMiB + 100);
    // The file is 8 MiB long, so a figure below 1 MiB shows that the length was not taken for the
    // size on disk.
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("sparse")), kMiB);
}

TEST(SizeOnDisk, BtrfsCountsCompressedExtentsExactly)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const std::string path = fs.Path("text");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(path, 4 * kMiB));
    fs.Sync();
    // Plain data: the extents are exactly the allocated blocks.
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(path), 4 * kMiB);
    EXPECT_EQ(densora::test::BlocksSizeOnDisk(path), 4 * kMiB);

    // The second argument asks for decompression, so false compresses.
    ASSERT_EQ(SetEntryCompression(path, false), CompressionStatus::Done);
    fs.Sync();
    // st_blocks keeps counting the logical bytes of a compressed file; the
    // extent search sees the few blocks it really takes.
    const std::int64_t exact = densora::test::MeasuredSizeOnDisk(path);
    EXPECT_EQ(densora::test::BlocksSizeOnDisk(path), 4 * kMiB);
    EXPECT_GT(exact, 0);
    // Falling back to st_blocks would give 4 MiB here, eight times this limit.
    EXPECT_LT(exact, kMiB / 2);
}

TEST(SizeOnDisk, BtrfsExactBytesAgreeWithTheFileSystemsOwnTreeDump)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    if (densora::test::FindProgram("btrfs").empty())
        GTEST_SKIP() << "btrfs (btrfs-progs) is not installed";
    // Compressed extents of several sizes, inline data compressed and not,
    // a compressed extent half overwritten (it still occupies its whole disk
    // extent once), holes between compressed pieces, and an empty file.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("text"), 4 * kMiB + 123));
    // Small enough for btrfs to keep inside its metadata, so this covers the inline case in
    // compressed form; the 900 bytes below cover it uncompressed.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("small"), 1800));
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("inline-plain"), 900));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("overwritten"), 2 * kMiB));
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("holes"), 8 * kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("empty"), 0));
    for (const char* name : {"text", "small", "overwritten", "holes"})
        ASSERT_EQ(SetEntryCompression(fs.Path(name), false), CompressionStatus::Done) << name;
    {
        const UniqueFd fd(::open(fs.Path("overwritten").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const std::string patch(64 * 1024, 'q');
        // The patch covers bytes 32768 to 98303. That lies within the first 128 KiB, the most that
        // one compressed btrfs extent holds, so the data before and after the patch still refers
        // to the old extent and keeps all of it on disk.
        ASSERT_EQ(::pwrite(fd.get(), patch.data(), patch.size(), 32 * 1024), static_cast<ssize_t>(patch.size()));
    }
    // The dump is given the image and not the mounted files, so everything has to be written out
    // before the two figures can agree.
    fs.Sync();
    for (const char* name : {"text", "small", "inline-plain", "overwritten", "holes", "empty"}) {
        const std::int64_t dumped = densora::test::DumpedBtrfsDiskBytes(fs.Image(), fs.Path(name));
        // A negative figure stops the test here, so it is not mistaken for a size that disagrees.
        ASSERT_GE(dumped, 0) << name;
        EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path(name)), dumped) << name;
    }
    // The compressed ones are really compressed, so the agreement means something.
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("text")), kMiB / 2);
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("small")), 1800);
}

TEST(SizeOnDisk, MeasureFileByPathGivesTheExactFigure)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(fs.Path("sub").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("sub/text"), 4 * kMiB));
    ASSERT_EQ(SetEntryCompression(fs.Path("sub/text"), false), CompressionStatus::Done);
    fs.Sync();
    const std::int64_t exact = densora::test::MeasuredSizeOnDisk(fs.Path("sub/text"));
    // Makes sure that the exact figure is far from the 4 MiB of st_blocks; otherwise the
    // comparisons below could not tell which of the two was returned.
    ASSERT_LT(exact, kMiB / 2);
    // However the path is written: the folder's descriptor is what lets the
    // exact figure be asked, where st_blocks would still say 4 MiB.
    for (const std::string& path : {fs.Path("sub/text"), fs.Path("sub//text"), fs.Path("sub/./text")}) {
        std::int64_t size = 0;
        std::int64_t onDisk = 0;
        ASSERT_TRUE(MeasureFile(path, size, onDisk)) << path;
        EXPECT_EQ(size, 4 * kMiB) << path;
        EXPECT_EQ(onDisk, exact) << path;
    }
    // Both calls below must fail and leave the outputs as they were. Seven is a value that neither
    // a reset to zero nor a real measurement of these files would give.
    std::int64_t size = 7;
    std::int64_t onDisk = 7;
    EXPECT_FALSE(MeasureFile(fs.Path("sub/missing"), size, onDisk));
    EXPECT_FALSE(MeasureFile("", size, onDisk));
    EXPECT_EQ(size, 7);
    EXPECT_EQ(onDisk, 7);
}

TEST(SizeOnDisk, BtrfsInlineHoleAndSharedExtents)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // A small file lives inside the metadata: its bytes are the data itself.
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("small"), 100));
    // A hole takes nothing.
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 16 * kMiB));
    // The same disk extent cloned into a second range of the file counts once.
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("cloned"), 256 * 1024));
    {
        // Opened for reading and writing because the same descriptor is both source and
        // destination of the clone.
        const UniqueFd fd(::open(fs.Path("cloned").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // The data gets its disk extent here, before the clone refers to it.
        ASSERT_EQ(::fsync(fd.get()), 0);
        file_clone_range clone{};
        clone.src_fd = fd.get();
        clone.src_offset = 0;
        clone.src_length = 128 * 1024;
        // Bytes 0 to 128 KiB now also appear at 128 KiB to 256 KiB, in place of the old second
        // half. The original 256 KiB extent stays allocated as a whole because its first half is
        // in use. Counted once it gives 256 KiB; counted for each reference it would give 512 KiB,
        // and by the part still in use 128 KiB.
        clone.dest_offset = 128 * 1024;
        ASSERT_EQ(::ioctl(fd.get(), FICLONERANGE, &clone), 0) << std::strerror(errno);
    }
    fs.Sync();
    // Inline data is counted by the byte, not rounded up to a 4096-byte block.
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("small")), 100);
    // One block of data in a file 16 MiB long.
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("sparse")), 4096);
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("cloned")), 256 * 1024);
    EXPECT_EQ(densora::test::BlocksSizeOnDisk(fs.Path("cloned")), 256 * 1024);
}

TEST(SizeOnDisk, BtrfsFileWithMoreExtentsThanOneSearchReturns)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // 3000 separate compressed extents (8 KiB of text each, stored in 4 KiB)
    // with holes between them: more items than one search hands back.
    constexpr int kExtents = 3000;
    const std::string path = fs.Path("patchwork");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(path, 0));
    // Switched while the file is still empty, so that the pieces written below are compressed as
    // they reach the disk. Switching afterwards would rewrite the data and could change the layout
    // the test depends on.
    ASSERT_EQ(SetEntryCompression(path, false), CompressionStatus::Done);
    {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Each piece is 8192 bytes and the next starts 16384 bytes after it, which leaves a hole
        // of 8 KiB between them and keeps the extents separate.
        const std::string block(8192, 'a');
        for (int i = 0; i < kExtents; ++i)
            ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), static_cast<off_t>(i) * 16384), 8192);
    }
    fs.Sync();
    // btrfs may leave the odd extent uncompressed; a search cut short would
    // count the unseen rest at its full 8 KiB instead.
    const std::int64_t measured = densora::test::MeasuredSizeOnDisk(path);
    EXPECT_GE(measured, std::int64_t{kExtents} * 4096);
    // All pieces compressed come to 3000 * 4096 = 12288000 bytes. A piece left uncompressed adds
    // another 4096, so the ten per cent allowed here covers up to 299 of them. With no compression
    // at all the figure would be 24576000.
    EXPECT_LT(measured, std::int64_t{kExtents} * 4096 * 11 / 10);
    EXPECT_EQ(densora::test::BlocksSizeOnDisk(path), std::int64_t{kExtents} * 8192);
}

TEST(SizeOnDisk, BtrfsFileBindMountedFromAnotherSubvolume)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // A file of another subvolume mounted over a file here: its inode number
    // belongs to the other subvolume and must not be looked up in this one.
    ASSERT_EQ(densora::test::RunProgram({"btrfs", "subvolume", "create", fs.Path("other")}), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("other/big"), 4 * kMiB));
    ASSERT_EQ(SetEntryCompression(fs.Path("other/big"), false), CompressionStatus::Done);
    // Inode numbers are unique within one subvolume only, so the number seen through the bind
    // mount may also belong to a file here. At 100 bytes, this file would give a very different
    // figure if it were measured by mistake.
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("cover"), 100));
    fs.Sync();
    ASSERT_EQ(::mount(fs.Path("other/big").c_str(), fs.Path("cover").c_str(), nullptr, MS_BIND, nullptr), 0);
    // Measured while the bind mount is in place but compared after it is undone, so the mount is
    // removed whatever the result.
    const std::int64_t measured = densora::test::MeasuredSizeOnDisk(fs.Path("cover"));
    ::umount2(fs.Path("cover").c_str(), 0);
    // The figure of st_blocks, which counts a compressed file by its uncompressed bytes. The exact
    // size would be far smaller.
    EXPECT_EQ(measured, 4 * kMiB);
}

TEST(SizeOnDisk, BtrfsDataNotYetWrittenStillCounts)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(fs.Path("fresh"), 2 * kMiB));
    // No sync: the data may still wait in memory for its extents.
    EXPECT_GE(densora::test::MeasuredSizeOnDisk(fs.Path("fresh")), 2 * kMiB);
}

TEST(SizeOnDisk, BtrfsWithoutTheRightFallsBackToBlocksOrAsksTheHelper)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const std::string path = fs.Path("text");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(path, 4 * kMiB));
    ASSERT_EQ(SetEntryCompression(path, false), CompressionStatus::Done);
    fs.Sync();
    const std::int64_t exact = densora::test::MeasuredSizeOnDisk(path);
    ASSERT_LT(exact, kMiB);
    // A child process gives up the capability, so the test runner keeps it for the tests that
    // follow. The child leaves through _exit on every path and so does not run on into the rest of
    // the suite. Its exit code tells what happened: 0 for both figures right, 1 for a wrong
    // figure, 2 if the capability could not be dropped, 3 if measuring failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without CAP_SYS_ADMIN the tree search is refused.
        cap_t caps = cap_get_proc();
        const cap_value_t admin = CAP_SYS_ADMIN;
        // Changes just the copy in caps; cap_set_proc below applies it to the process.
        cap_set_flag(caps, CAP_EFFECTIVE, 1, &admin, CAP_CLEAR);
        if (cap_set_proc(caps) != 0)
            ::_exit(2);
        cap_free(caps);
        std::int64_t size = 0;
        std::int64_t alone = 0;
        std::int64_t helped = 0;
        // The first call is given "none" as its helper and has to manage alone. The second leaves
        // the argument out and so uses the default helper.
        if (!MeasureFile(path, size, alone, "none") || !MeasureFile(path, size, helped))
            ::_exit(3);
        // Alone: st_blocks. With the helper found beside the executable
        // (started by root here, so it holds the capability): exact.
        ::_exit(alone == densora::test::BlocksSizeOnDisk(path) && helped == exact ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that ended by a signal from one that returned a code; the code means something
    // only in the second case.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SizeOnDisk, ReaderCanBeToldToUseBlocksOnly)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("text"), 2 * kMiB));
    ASSERT_EQ(SetEntryCompression(fs.Path("text"), false), CompressionStatus::Done);
    fs.Sync();
    const Entry e = Look(fs, "text");
    SizeOnDiskReader reader;
    const std::int64_t exact = reader.SizeOnDisk(e.dir.get(), e.st.st_dev, e.st);
    // Switched on the same reader after an exact answer, so the setting has to take effect between
    // two calls and not just at the start.
    reader.SetExactBtrfs(false);
    EXPECT_EQ(reader.SizeOnDisk(e.dir.get(), e.st.st_dev, e.st), 2 * kMiB);
    // Shows that the first answer really was the exact one. Had both come from st_blocks they
    // would be equal.
    EXPECT_LT(exact, 2 * kMiB);
}

TEST(CompressedAttribute, BtrfsFlagPropertyAndHoles)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("plain"), kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("packed"), kMiB));
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 4 * kMiB));
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(fs.Path("packedfolder").c_str(), 0755), 0);
    // The target is compressed below, so a call that followed the link would answer true and fail
    // the check.
    ASSERT_EQ(::symlink("packed", fs.Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(fs.Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(SetEntryCompression(fs.Path("packed"), false), CompressionStatus::Done);
    ASSERT_EQ(SetEntryCompression(fs.Path("packedfolder"), false), CompressionStatus::Done);

    EXPECT_FALSE(Attribute(fs, "plain"));
    EXPECT_TRUE(Attribute(fs, "packed"));
    EXPECT_TRUE(Attribute(fs, "sparse"));
    EXPECT_FALSE(Attribute(fs, "folder"));
    EXPECT_TRUE(Attribute(fs, "packedfolder"));
    EXPECT_FALSE(Attribute(fs, "link")); // the link itself, not its target
    EXPECT_FALSE(Attribute(fs, "fifo")); // and no wait for a writer

    // Taking the compression off again must also take the attribute off; the file has no holes
    // that would keep it set.
    ASSERT_EQ(SetEntryCompression(fs.Path("packed"), true), CompressionStatus::Done);
    EXPECT_FALSE(Attribute(fs, "packed"));
}

TEST(StatEntry, GivesTheFiguresOfStatAndSaysWhatIsMissing)
{
    densora::test::TempTree t;
    t.File("data", 5000);
    t.Sparse("holes", 1 << 20);
    ASSERT_EQ(::symlink("data", t.Path("link").c_str()), 0);
    t.Dir("folder");
    const UniqueFd dir(::open(t.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* name : {"data", "holes", "link", "folder"}) {
        struct stat want {};
        ASSERT_EQ(::fstatat(dir.get(), name, &want, AT_SYMLINK_NOFOLLOW), 0) << name;
        struct stat got {};
        StatxBits bits;
        ASSERT_EQ(StatEntry(dir.get(), name, got, bits), 0) << name;
        EXPECT_EQ(got.st_dev, want.st_dev) << name;
        EXPECT_EQ(got.st_ino, want.st_ino) << name;
        EXPECT_EQ(got.st_mode, want.st_mode) << name;
        EXPECT_EQ(got.st_nlink, want.st_nlink) << name;
        EXPECT_EQ(got.st_size, want.st_size) << name;
        EXPECT_EQ(got.st_blocks, want.st_blocks) << name;
        EXPECT_EQ(got.st_blksize, want.st_blksize) << name;
    }
    struct stat st {};
    StatxBits bits;
    EXPECT_EQ(StatEntry(dir.get(), "missing", st, bits), ENOENT);
}

TEST(CompressedAttribute, BtrfsFilesAnsweredFromStatxAsTheFileItselfWould)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // Data inline in the tree, a hole before the data, a hole after it, a
    // hole with space held beyond the end, and a compression property set
    // before the data was written (no rewrite of the data).
    const auto writeAt = [&](const std::string& name, off_t at, std::size_t bytes) {
        const UniqueFd fd(::open(fs.Path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        const std::string data(bytes, 'q');
        ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), at), static_cast<ssize_t>(bytes)) << name;
    };
    writeAt("inline", 0, 100);
    writeAt("grown", 0, 100);
    ASSERT_EQ(::truncate(fs.Path("grown").c_str(), 3000), 0);
    writeAt("holefirst", kMiB, 4096);
    writeAt("holelast", 0, 65536);
    ASSERT_EQ(::truncate(fs.Path("holelast").c_str(), kMiB), 0);
    writeAt("heldbeyond", 0, 65536);
    ASSERT_EQ(::truncate(fs.Path("heldbeyond").c_str(), kMiB), 0);
    {
        const UniqueFd fd(::open(fs.Path("heldbeyond").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, kMiB, kMiB), 0);
    }
    {
        const UniqueFd fd(::open(fs.Path("property").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(SetBtrfsCompressionProperty(fd.get(), "zstd"));
    }
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("property"), kMiB));
    fs.Sync();

    const struct {
        const char* name;
        bool marked;
    } cases[] = {{"inline", false},  {"grown", false},     {"holefirst", true},
                 {"holelast", true}, {"heldbeyond", true}, {"property", true}};
    for (const auto& c : cases)
        EXPECT_EQ(Attribute(fs, c.name), c.marked) << c.name;
}

TEST(CompressedAttribute, PreallocatedSpaceIsNoHoleForTheScan)
{
    // fallocate holds the whole length on disk before anything is written.
    // SEEK_HOLE reports such a range as a hole; the scan's form, which goes
    // by the space held, does not mark the file: its size on disk is its
    // length, as for any file without holes.
    for (const LoopFs kind : {LoopFs::Btrfs, LoopFs::Ext4}) {
        LoopMount fs(kind);
        if (!fs.Ok()) {
            GTEST_SKIP() << fs.SkipReason();
        }
        {
            const UniqueFd fd(::open(fs.Path("held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::fallocate(fd.get(), 0, 0, kMiB), 0);
        }
        fs.Sync();
        const Entry e = Look(fs, "held");
        struct statfs sf {};
        ASSERT_EQ(::fstatfs(e.dir.get(), &sf), 0);
        struct stat dirSt {};
        ASSERT_EQ(::fstat(e.dir.get(), &dirSt), 0);
        StatxBits bits;
        struct stat st {};
        ASSERT_EQ(StatEntry(e.dir.get(), "held", st, bits), 0);
        EXPECT_FALSE(
            HasCompressedOrSparseAttribute(e.dir.get(), "held", st, dirSt.st_dev, static_cast<long>(sf.f_type), bits));
    }
}

TEST(CompressedAttribute, Ntfs3gAttributeBits)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ntfs3g);
    ASSERT_EQ(::mkdir(fs.Path("packed").c_str(), 0755), 0);
    // The folder is switched before the file is made in it, because a new file on NTFS takes over
    // the folder's compression bit. In the other order "inside" would be plain.
    ASSERT_EQ(SetEntryCompression(fs.Path("packed"), false), CompressionStatus::Done);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("packed/inside"), kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("plain"), kMiB));
    ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 4 * kMiB));

    EXPECT_TRUE(Attribute(fs, "packed"));
    EXPECT_FALSE(Attribute(fs, "plain"));
    EXPECT_TRUE(Attribute(fs, "sparse"));
    // Attribute looks up names directly under the root, so the file in the subfolder is asked
    // about through a descriptor of that folder.
    const UniqueFd inner(::open(fs.Path("packed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstatat(inner.get(), "inside", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(HasCompressedOrSparseAttribute(inner.get(), "inside", st));
}

TEST(CompressedAttribute, ElsewhereOnlyHolesCount)
{
    for (const LoopFs kind : {LoopFs::Ext4, LoopFs::Tmpfs}) {
        LoopMount fs(kind);
        if (!fs.Ok()) {
            GTEST_SKIP() << fs.SkipReason();
        }
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("plain"), kMiB));
        ASSERT_TRUE(densora::test::WriteSparseFile(fs.Path("sparse"), 4 * kMiB));
        ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(fs.Path("fifo").c_str(), 0644), 0);
        // Small files and a hole before data at the end: what stat alone
        // cannot tell apart from inline data, and what it can.
        enum Fill {
            Data,
            Nothing,
            LastByte
        };
        for (const auto& [name, length, fill] : {std::tuple{"tiny", 10, Data}, std::tuple{"tinyhole", 100, Nothing},
                                                 std::tuple{"hole", 200000, LastByte}}) {
            const UniqueFd fd(::open(fs.Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            if (fill == Data)
                ASSERT_EQ(::write(fd.get(), "0123456789", length), length);
            else if (fill == Nothing)
                ASSERT_EQ(::ftruncate(fd.get(), length), 0);
            else
                ASSERT_EQ(::pwrite(fd.get(), "x", 1, length - 1), 1);
        }
        fs.Sync();
        EXPECT_FALSE(Attribute(fs, "plain"));
        EXPECT_TRUE(Attribute(fs, "sparse"));
        EXPECT_FALSE(Attribute(fs, "folder"));
        EXPECT_FALSE(Attribute(fs, "fifo"));
        EXPECT_FALSE(Attribute(fs, "tiny"));
        EXPECT_TRUE(Attribute(fs, "tinyhole"));
        EXPECT_TRUE(Attribute(fs, "hole"));
    }
}

TEST(CompressedAttribute, Ext4AnswersSmallFilesFromStatAloneWithInlineDataOrWithout)
{
    // With inline data a small file keeps its bytes in the inode and no
    // block; its stat counts them in sectors all the same, so no file needs
    // opening to be told from one that is all hole. The files are gone by
    // the time they are asked: only their stat can answer.
    const std::string mkfs = densora::test::FindProgram("mkfs.ext4");
    if (::geteuid() != 0 || mkfs.empty())
        GTEST_SKIP() << "needs root and mkfs.ext4";
    densora::test::TempTree t;
    const std::string image = t.Path("inline.img");
    const std::string mnt = t.Path("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(densora::test::RunProgram({"truncate", "-s", "64M", image}), 0);
    ASSERT_EQ(densora::test::RunProgram({"mkfs.ext4", "-q", "-F", "-O", "inline_data", image}), 0);
    if (densora::test::RunProgram({"mount", "-o", "loop", image, mnt}) != 0)
        GTEST_SKIP() << "cannot mount an ext4 image with inline data here";
    struct Unmount {
        std::string at;
        ~Unmount() { densora::test::RunProgram({"umount", at}); }
    } unmount{mnt};
    struct Case {
        const char* name;
        int length;
        bool data;
        bool sparse;
    };
    const Case cases[] = {{"inline", 11, true, false}, {"hole", 100, false, true}, {"empty", 0, false, false}};
    const UniqueFd dir(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (const Case& c : cases) {
        const UniqueFd fd(::openat(dir.get(), c.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        if (c.data)
            ASSERT_EQ(::write(fd.get(), "hello world", static_cast<std::size_t>(c.length)), c.length);
        else
            ASSERT_EQ(::ftruncate(fd.get(), c.length), 0);
    }
    ASSERT_EQ(::syncfs(dir.get()), 0);
    struct statfs sf {};
    ASSERT_EQ(::fstatfs(dir.get(), &sf), 0);
    struct stat dirSt {};
    ASSERT_EQ(::fstat(dir.get(), &dirSt), 0);
    for (const Case& c : cases) {
        struct stat st {};
        densora::platform::StatxBits bits;
        ASSERT_EQ(densora::platform::StatEntry(dir.get(), c.name, st, bits), 0) << c.name;
        ASSERT_EQ(::unlinkat(dir.get(), c.name, 0), 0);
        EXPECT_EQ(
            HasCompressedOrSparseAttribute(dir.get(), c.name, st, dirSt.st_dev, static_cast<long>(sf.f_type), bits),
            c.sparse)
            << c.name << ", " << st.st_blocks << " blocks";
    }
}
