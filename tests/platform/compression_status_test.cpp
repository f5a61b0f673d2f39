// Why a compression switch says no, and that saying no leaves the data alone.
#include "platform/Compression.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <cerrno>
#include <cstring>
#include <thread>

using namespace densora::platform;
using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

bool SetInodeFlag(const std::string& path, unsigned flag, bool on)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | static_cast<int>(flag)) : (flags & ~static_cast<int>(flag));
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

bool HasProperty(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return fd && HasBtrfsCompressionProperty(fd.get());
}

// A file that must come through a refused switch unchanged: same bytes, same
// place on disk, no property.
struct Witness {
    std::string path;
    std::uint64_t sum = 0;
    std::int64_t onDisk = 0;
};

Witness Remember(LoopMount& fs, const std::string& path)
{
    fs.Sync();
    return {path, densora::test::ContentChecksum(path), densora::test::MeasuredSizeOnDisk(path)};
}

void ExpectUntouched(LoopMount& fs, const Witness& w)
{
    fs.Sync();
    EXPECT_EQ(densora::test::ContentChecksum(w.path), w.sum) << w.path;
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(w.path), w.onDisk) << w.path;
    EXPECT_FALSE(HasProperty(w.path)) << w.path;
}

} // namespace

TEST(CompressionStatus, EveryStatusHasAReasonOfItsOwn)
{
    // A refusal the user cannot tell from another is no help: every status
    // says something, and something different.
    std::set<std::string> seen;
    for (int s = static_cast<int>(CompressionStatus::Done); s <= static_cast<int>(CompressionStatus::ForcedByMount);
         ++s) {
        const std::string reason = CompressionStatusReason(static_cast<CompressionStatus>(s));
        EXPECT_FALSE(reason.empty()) << s;
        EXPECT_NE(reason, "unknown failure") << s;
        EXPECT_TRUE(seen.insert(reason).second) << reason;
    }
}

TEST(CompressionStatus, BtrfsRefusesWhatItMustNotTouch)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const std::string file = fs.Path("readonly");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 2 * kMiB));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const Witness readOnly = Remember(fs, file);
    // Root could open it for writing; the missing write bits still mean "leave it".
    EXPECT_EQ(SetEntryCompression(file, false), CompressionStatus::ReadOnly);
    ExpectUntouched(fs, readOnly);

    const std::string frozen = fs.Path("immutable");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(frozen, 2 * kMiB));
    ASSERT_TRUE(SetInodeFlag(frozen, FS_IMMUTABLE_FL, true));
    const Witness immutable = Remember(fs, frozen);
    EXPECT_EQ(SetEntryCompression(frozen, false), CompressionStatus::ReadOnly);
    ExpectUntouched(fs, immutable);
    ASSERT_TRUE(SetInodeFlag(frozen, FS_IMMUTABLE_FL, false));

    const std::string nocow = fs.Path("nocow");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(nocow, 0));
    ASSERT_TRUE(SetInodeFlag(nocow, FS_NOCOW_FL, true));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(nocow, 2 * kMiB));
    const Witness noCow = Remember(fs, nocow);
    EXPECT_EQ(SetEntryCompression(nocow, false), CompressionStatus::NoCow);
    ExpectUntouched(fs, noCow);

    EXPECT_EQ(SetEntryCompression(fs.Path("missing"), false), CompressionStatus::NotFound);
    EXPECT_EQ(SetEntryCompression("", false), CompressionStatus::NotFound);
}

TEST(CompressionStatus, BtrfsNoCowDataIsAlreadyDecompressed)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    // A folder for data without copy-on-write (virtual disks, databases):
    // what is made in it inherits the flag. A compressed file moved in keeps
    // its compression.
    ASSERT_EQ(::mkdir(fs.Path("nocow").c_str(), 0755), 0);
    ASSERT_TRUE(SetInodeFlag(fs.Path("nocow"), FS_NOCOW_FL, true));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("nocow/disk.img"), 2 * kMiB));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("packed"), 2 * kMiB));
    ASSERT_EQ(SetEntryCompression(fs.Path("packed"), false), CompressionStatus::Done);
    ASSERT_EQ(::rename(fs.Path("packed").c_str(), fs.Path("nocow/packed").c_str()), 0);
    const Witness image = Remember(fs, fs.Path("nocow/disk.img"));
    ASSERT_LT(densora::test::MeasuredSizeOnDisk(fs.Path("nocow/packed")), static_cast<std::int64_t>(kMiB / 4));

    // Decompressing them is no failure (so a walk over the folder goes on to
    // the files that are compressed); compressing them is.
    const struct {
        const char* path;
        bool decompress;
        CompressionStatus status;
    } cases[] = {
        {"nocow/disk.img", true, CompressionStatus::Done},
        {"nocow", true, CompressionStatus::Done},
        {"nocow/disk.img", false, CompressionStatus::NoCow},
        {"nocow", false, CompressionStatus::NoCow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetEntryCompression(fs.Path(c.path), c.decompress), c.status)
            << c.path << (c.decompress ? " decompress" : " compress");
    ExpectUntouched(fs, image);

    EXPECT_EQ(SetEntryCompression(fs.Path("nocow/packed"), true), CompressionStatus::Done);
    fs.Sync();
    EXPECT_EQ(densora::test::MeasuredSizeOnDisk(fs.Path("nocow/packed")), static_cast<std::int64_t>(2 * kMiB));
}

TEST(CompressionStatus, BtrfsNeverFollowsLinksNorOpensSpecialFiles)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("target"), 2 * kMiB));
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("target", fs.Path("link").c_str()), 0);
    ASSERT_EQ(::symlink("folder", fs.Path("folderlink").c_str()), 0);
    ASSERT_EQ(::mkfifo(fs.Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(fs.Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Witness target = Remember(fs, fs.Path("target"));

    EXPECT_EQ(SetEntryCompression(fs.Path("link"), false), CompressionStatus::NotRegular);
    // A trailing "/" would make the kernel follow the link; it must not.
    EXPECT_EQ(SetEntryCompression(fs.Path("folderlink") + "/", false), CompressionStatus::NotRegular);
    EXPECT_EQ(SetEntryCompression(fs.Path("fifo"), false), CompressionStatus::NotRegular);
    EXPECT_EQ(SetEntryCompression(fs.Path("null"), false), CompressionStatus::NotRegular);
    ExpectUntouched(fs, target);
    EXPECT_FALSE(HasProperty(fs.Path("folder")));
}

TEST(CompressionStatus, BtrfsFileInUseIsLeftAlone)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
    const std::string file = fs.Path("open");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 2 * kMiB));
    const Witness open = Remember(fs, file);
    {
        const UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(reader);
        EXPECT_EQ(SetEntryCompression(file, false), CompressionStatus::InUse);
    }
    ExpectUntouched(fs, open);
    // Once nobody holds it, the same file switches.
    EXPECT_EQ(SetEntryCompression(file, false), CompressionStatus::Done);

    // A program being run from the volume cannot be opened for writing.
    const std::string program = fs.Path("sleeper");
    ASSERT_EQ(densora::test::RunProgram({"cp", "/bin/sleep", program}), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the child really runs the copy (its exe link names it).
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    char seen[4096] = {};
    for (int i = 0; i < 500; ++i) {
        const ssize_t n = ::readlink(exe.c_str(), seen, sizeof seen - 1);
        if (n > 0 && std::string(seen, static_cast<std::size_t>(n)) == program)
            break;
        ::usleep(10000);
    }
    EXPECT_EQ(SetEntryCompression(program, false), CompressionStatus::InUse);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(CompressionStatus, ReadOnlyMountAndOtherFileSystems)
{
    {
        MOUNT_OR_SKIP(fs, LoopFs::Btrfs);
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("file"), kMiB));
        ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
        fs.Sync();
        ASSERT_TRUE(fs.SetReadOnly(true));
        EXPECT_EQ(SetEntryCompression(fs.Path("file"), false), CompressionStatus::ReadOnlyMount);
        EXPECT_EQ(SetEntryCompression(fs.Path("folder"), false), CompressionStatus::ReadOnlyMount);
        ASSERT_TRUE(fs.SetReadOnly(false));
        EXPECT_FALSE(HasProperty(fs.Path("file")));
    }
    for (const LoopFs kind : {LoopFs::Ext4, LoopFs::Tmpfs}) {
        MOUNT_OR_SKIP(fs, kind);
        ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("file"), kMiB));
        ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
        const std::uint64_t sum = densora::test::ContentChecksum(fs.Path("file"));
        for (const bool decompress : {false, true}) {
            EXPECT_EQ(SetEntryCompression(fs.Path("file"), decompress), CompressionStatus::Unsupported);
            EXPECT_EQ(SetEntryCompression(fs.Path("folder"), decompress), CompressionStatus::Unsupported);
        }
        EXPECT_EQ(densora::test::ContentChecksum(fs.Path("file")), sum);
    }
}

TEST(CompressionStatus, Ntfs3gFoldersSwitchAndFilesAreWrittenAnew)
{
    MOUNT_OR_SKIP(fs, LoopFs::Ntfs3g);
    ASSERT_EQ(::mkdir(fs.Path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("plain"), kMiB));

    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), false), CompressionStatus::Done);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(fs.Path("folder/born"), kMiB));
    // ntfs-3g takes the compression bit on folders only. A file already in
    // the asked state needs no change; any other is written anew.
    EXPECT_EQ(SetEntryCompression(fs.Path("folder/born"), false), CompressionStatus::Done);
    EXPECT_EQ(SetEntryCompression(fs.Path("plain"), true), CompressionStatus::Done);
    const std::uint64_t sum = densora::test::ContentChecksum(fs.Path("plain"));
    EXPECT_EQ(SetEntryCompression(fs.Path("plain"), false), CompressionStatus::Done);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder/born"), true), CompressionStatus::Done);
    EXPECT_EQ(densora::test::ContentChecksum(fs.Path("plain")), sum);
    EXPECT_EQ(SetEntryCompression(fs.Path("folder"), true), CompressionStatus::Done);

    // The Windows read-only attribute counts as read-only.
    const UniqueFd fd(::open(fs.Path("plain").c_str(), O_RDONLY | O_CLOEXEC));
    const auto attrib = ReadNtfsAttrib(fd.get());
    ASSERT_TRUE(attrib);
    ASSERT_TRUE(WriteNtfsAttrib(fd.get(), *attrib | kNtfsReadOnly));
    EXPECT_EQ(SetEntryCompression(fs.Path("plain"), true), CompressionStatus::ReadOnly);
}

TEST(CompressionStatus, BtrfsSomeoneOpeningTheFileMidwayIsLetIn)
{
    MOUNT_OR_SKIP(fs, LoopFs::Btrfs, 256);
    const std::string file = fs.Path("big");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 48 * kMiB));
    fs.Sync();
    const std::uint64_t sum = densora::test::ContentChecksum(file);

    // Another opener while the data is rewritten: the switch either finished
    // first or gives way (the opener waits for it, never the other way round);
    // either way the data stays whole and the lease break does not end us.
    for (const bool decompress : {false, true}) {
        std::atomic<bool> opened{false};
        std::thread opener([&] {
            ::usleep(20000);
            const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            opened = fd.valid();
        });
        const CompressionStatus status = SetEntryCompression(file, decompress);
        opener.join();
        EXPECT_TRUE(status == CompressionStatus::Done || status == CompressionStatus::InUse)
            << CompressionStatusReason(status);
        EXPECT_TRUE(opened);
        EXPECT_EQ(densora::test::ContentChecksum(file), sum);
        // Left alone, the same switch completes (a compress that got all
        // the data compressed before it gave way has nothing left to do).
        const CompressionStatus again = SetEntryCompression(file, decompress);
        if (decompress)
            EXPECT_EQ(again, CompressionStatus::Done);
        else if (status == CompressionStatus::Done)
            EXPECT_EQ(again, CompressionStatus::AlreadyCompressed);
        else
            EXPECT_TRUE(again == CompressionStatus::Done || again == CompressionStatus::AlreadyCompressed)
                << CompressionStatusReason(again);
        fs.Sync();
        EXPECT_EQ(densora::test::ContentChecksum(file), sum);
    }
}
