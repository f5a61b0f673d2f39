// densora-cli compress / decompress against hostile cases on real btrfs and
// ntfs-3g volumes: for each, every file's contents and modification time
// before and after, the exit status, and the refusals the command lists.
#include "cli/CompressFixtures.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>

using namespace densora::test;
using densora::platform::UniqueFd;

namespace {

constexpr std::uint64_t kFile = 1 << 20;
const std::string kReadOnly = "the file is read-only or access is denied";
const std::string kShared = "shared with a snapshot or another file";

// What a case leaves open while the command runs (a file "open elsewhere").
struct Held {
    std::vector<UniqueFd> fds;
};

struct HostileCase {
    const char* name;
    LoopFs fs;
    const char* command;
    std::vector<std::string> options;
    std::function<void(const LoopMount&, const std::string& dir, Held&)> setup;
    int exitStatus;
    std::map<std::string, std::string> refusals; // relative to the case's folder
    std::vector<std::string> compressedAfter;
    std::vector<std::string> plainAfter;
    // Further checks of the case, after the command.
    std::function<void(const LoopMount&, const std::string& dir)> check = {};
};

void SetInodeFlag(const std::string& path, unsigned flag)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << path;
    unsigned flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags |= flag;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << path;
}

void ClearInodeFlags(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned flags = 0;
    if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        EXPECT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << path;
    }
}

void Files(const std::string& dir, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        ASSERT_TRUE(WriteCompressibleFile(dir + "/" + n, kFile)) << n;
}

bool NtfsCompressed(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto attrib = fd ? densora::platform::ReadNtfsAttrib(fd.get()) : std::nullopt;
    return attrib && (*attrib & densora::platform::kNtfsCompressed);
}

bool Compressed(LoopFs fs, const std::string& path)
{
    return fs == LoopFs::Ntfs3g ? NtfsCompressed(path) : HasEncodedExtent(path);
}

std::uint64_t FreeBytes(const std::string& path)
{
    struct statfs sf {};
    return ::statfs(path.c_str(), &sf) == 0 ? static_cast<std::uint64_t>(sf.f_bavail) * sf.f_bsize : 0;
}

// 40 levels of 200-byte names (8 kB deep, past PATH_MAX), a file at each.
constexpr int kDeepLevels = 40;
const std::string kLongName(200, 'n');

void MakeDeepTree(const std::string& dir)
{
    UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < kDeepLevels; ++level) {
        const UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        const std::string text(64 << 10, static_cast<char>('a' + level % 26));
        ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::mkdirat(at.get(), kLongName.c_str(), 0755), 0);
        at = UniqueFd(::openat(at.get(), kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at.valid());
    }
}

void ExpectDeepTreeCompressed(const std::string& dir)
{
    UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < kDeepLevels && at; ++level) {
        const UniqueFd file(::openat(at.get(), "f", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(file && HasEncodedExtent(file.get())) << "level " << level;
        at = UniqueFd(::openat(at.get(), kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
}

void Reflink(const std::string& from, const std::string& to)
{
    const UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(src && dst);
    ASSERT_EQ(::ioctl(dst.get(), FICLONE, src.get()), 0) << std::strerror(errno);
}

void Compress(const std::string& path)
{
    const CliRun r = RunDensoraCli({"compress", path});
    ASSERT_EQ(r.status, 0) << r.err;
}

const std::vector<HostileCase>& Cases()
{
    static const std::vector<HostileCase> cases = {
        {"immutable",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "b", "c"});
             SetInodeFlag(d + "/b", FS_IMMUTABLE_FL);
         },
         1,
         {{"b", kReadOnly}},
         {"a", "c"},
         {"b"}},
        {"append-only",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "b", "c"});
             SetInodeFlag(d + "/b", FS_APPEND_FL);
         },
         1,
         {{"b", kReadOnly}},
         {"a", "c"},
         {"b"}},
        {"nocow",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             // The flag holds only when set on an empty file.
             {
                 const UniqueFd fd(::open((d + "/b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             }
             SetInodeFlag(d + "/b", FS_NOCOW_FL);
             Files(d, {"a", "b", "c"});
         },
         1,
         {{"b", "the file is stored without copy-on-write (nodatacow)"}},
         {"a", "c"},
         {"b"}},
        {"open-elsewhere",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held& held) {
             Files(d, {"a", "b", "c"});
             held.fds.emplace_back(::open((d + "/b").c_str(), O_RDONLY | O_CLOEXEC));
         },
         1,
         {{"b", "the file is in use"}},
         {"a", "c"},
         {"b"}},
        {"reflink",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "c"});
             Reflink(d + "/a", d + "/b");
         },
         1,
         {{"a", kShared}, {"b", kShared}},
         {"c"},
         {"a", "b"}},
        {"reflink-included",
         LoopFs::Btrfs,
         "compress",
         {"--include-shared"},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "c"});
             Reflink(d + "/a", d + "/b");
         },
         0,
         {},
         {"a", "b", "c"},
         {}},
        {"snapshot",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount& m, const std::string& d, Held&) {
             ASSERT_EQ(::rmdir(d.c_str()), 0);
             ASSERT_EQ(RunProgram({"btrfs", "subvolume", "create", d}), 0);
             Files(d, {"a", "b"});
             m.Sync();
             ASSERT_EQ(RunProgram({"btrfs", "subvolume", "snapshot", d, d + "-snap"}), 0);
         },
         1,
         {{"a", kShared}, {"b", kShared}},
         {},
         {"a", "b"}},
        {"symlinks",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             ASSERT_EQ(::mkdir((d + "-outside").c_str(), 0755), 0);
             Files(d + "-outside", {"big"});
             Files(d, {"a"});
             ASSERT_EQ(::symlink((d + "-outside").c_str(), (d + "/folder-link").c_str()), 0);
             ASSERT_EQ(::symlink("../symlinks-outside/big", (d + "/file-link").c_str()), 0);
             ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);
             ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
         },
         0,
         {},
         {"a"},
         {},
         [](const LoopMount&, const std::string& d) { EXPECT_FALSE(HasEncodedExtent(d + "-outside/big")); }},
        {"deep-past-path-max",
         LoopFs::Btrfs,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) { MakeDeepTree(d); },
         0,
         {},
         {},
         {},
         [](const LoopMount&, const std::string& d) { ExpectDeepTreeCompressed(d); }},
        {"decompress-immutable",
         LoopFs::Btrfs,
         "decompress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "b", "c"});
             Compress(d);
             SetInodeFlag(d + "/b", FS_IMMUTABLE_FL);
         },
         1,
         {{"b", kReadOnly}},
         {"b"},
         {"a", "c"}},
        {"decompress-reflink",
         LoopFs::Btrfs,
         "decompress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "c"});
             Compress(d);
             Reflink(d + "/a", d + "/b");
         },
         1,
         {{"a", kShared}, {"b", kShared}},
         {"a", "b"},
         {"c"}},
        {"ntfs-existing-files",
         LoopFs::Ntfs3g,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
             Files(d, {"a", "sub/b"});
             ASSERT_TRUE(WriteSparseFile(d + "/sparse", 8 * kFile));
         },
         0,
         {},
         {"a", "sub/b", "sparse"},
         {}},
        {"ntfs-refusals",
         LoopFs::Ntfs3g,
         "compress",
         {},
         [](const LoopMount&, const std::string& d, Held& held) {
             Files(d, {"plain", "linked", "streams", "open"});
             ASSERT_EQ(::link((d + "/linked").c_str(), (d + "/second-name").c_str()), 0);
             ASSERT_EQ(::setxattr((d + "/streams").c_str(), "user.note", "x", 1, 0), 0);
             held.fds.emplace_back(::open((d + "/open").c_str(), O_RDONLY | O_CLOEXEC));
         },
         1,
         {{"linked", "the file has more than one hard link"},
          {"second-name", "the file has more than one hard link"},
          {"streams", "the file has alternate data streams"},
          {"open", "the file is in use"}},
         {"plain"},
         {"linked", "streams", "open"}},
        {"ntfs-decompress",
         LoopFs::Ntfs3g,
         "decompress",
         {},
         [](const LoopMount&, const std::string& d, Held&) {
             Files(d, {"a", "b"});
             Compress(d);
         },
         0,
         {},
         {},
         {"a", "b"}},
    };
    return cases;
}

void RunCases(LoopFs fs)
{
    MOUNT_OR_SKIP(m, fs, fs == LoopFs::Btrfs ? 256 : 128);
    int cases = 0;
    std::size_t files = 0;
    for (const HostileCase& c : Cases()) {
        if (c.fs != fs)
            continue;
        SCOPED_TRACE(c.name);
        const std::string dir = m.Path(c.name);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        Held held;
        c.setup(m, dir, held);
        if (::testing::Test::HasFatalFailure())
            return;
        m.Sync();
        const auto before = RecordTree(dir);
        const std::uint64_t freeBefore = FreeBytes(dir);
        std::vector<std::string> args{c.command, "--verbose"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir);
        const CliRun r = RunDensoraCli(args);
        held.fds.clear();
        m.Sync();
        EXPECT_EQ(r.status, c.exitStatus) << r.err;
        std::map<std::string, std::string> expected;
        for (const auto& [rel, reason] : c.refusals)
            expected[dir + "/" + rel] = reason;
        EXPECT_EQ(ListedRefusals(r.err), expected) << r.err;
        EXPECT_EQ(RecordTree(dir), before) << "contents or modification times changed";
        for (const auto& rel : c.compressedAfter)
            EXPECT_TRUE(Compressed(fs, dir + "/" + rel)) << rel;
        for (const auto& rel : c.plainAfter)
            EXPECT_FALSE(Compressed(fs, dir + "/" + rel)) << rel;
        if (c.refusals.count("a") && c.refusals.at("a") == kShared) { // nothing unshared: no space lost
            EXPECT_GE(FreeBytes(dir) + (1 << 20), freeBefore);
        }
        if (c.check)
            c.check(m, dir);
        for (const auto& [rel, record] : before)
            ClearInodeFlags(dir + "/" + rel);
        ++cases;
        files += before.size();
    }
    std::cout << "hostile cases: " << cases << ", files checked: " << files << "\n";
}

} // namespace

TEST(CompressHostile, BtrfsCases)
{
    RunCases(LoopFs::Btrfs);
}

TEST(CompressHostile, Ntfs3gCases)
{
    RunCases(LoopFs::Ntfs3g);
}

TEST(CompressHostile, NearlyFullVolumeDecompressIsRefusedAndChangesNothing)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 256, "compress=zstd");
    // Far more data than the volume holds uncompressed, then the rest filled.
    ASSERT_TRUE(WriteCompressibleFile(m.Path("big"), 400 << 20));
    m.Sync();
    // Until statfs shows little room, or the volume says it is full.
    for (int i = 0; FreeBytes(m.Root()) > (24 << 20) && i < 400; ++i) {
        if (!WriteIncompressibleFile(m.Path("fill" + std::to_string(i)), 2 << 20, static_cast<std::uint32_t>(i)))
            break;
        m.Sync();
    }
    m.Sync();
    const std::uint64_t sum = ContentChecksum(m.Path("big"));
    struct stat before {};
    ASSERT_EQ(::stat(m.Path("big").c_str(), &before), 0);
    const std::uint64_t freeBefore = FreeBytes(m.Root());

    const CliRun r = RunDensoraCli({"decompress", m.Path("big")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot decompress " + m.Path("big") +
                         ": not enough free space on the volume for the data uncompressed"),
              std::string::npos)
        << r.err;
    m.Sync();
    EXPECT_EQ(ContentChecksum(m.Path("big")), sum);
    struct stat after {};
    ASSERT_EQ(::stat(m.Path("big").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(HasEncodedExtent(m.Path("big")));
    EXPECT_GE(FreeBytes(m.Root()) + (1 << 20), freeBefore);
    // And the way back stays open: compress still works.
    EXPECT_EQ(RunDensoraCli({"compress", m.Path("big")}).status, 0);
}

TEST(CompressHostile, DecompressThatFailsHalfWayPutsBackWhatItRewrote)
{
    // A quota that statfs knows nothing of: the check beforehand passes and
    // the writes run out of room part way through.
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 400, "compress=zstd");
    ASSERT_EQ(RunProgram({"btrfs", "quota", "enable", m.Root()}), 0);
    ASSERT_EQ(RunProgram({"btrfs", "subvolume", "create", m.Path("sv")}), 0);
    const std::string big = m.Path("sv/big");
    ASSERT_TRUE(WriteCompressibleFile(big, 150 << 20));
    m.Sync();
    ASSERT_EQ(RunProgram({"btrfs", "qgroup", "limit", "60M", m.Path("sv")}), 0);
    const struct timespec times[2] = {{1000000000, 111}, {1000000001, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    const auto before = RecordTree(m.Path("sv"));
    const std::int64_t diskBefore = MeasuredSizeOnDisk(big);
    ASSERT_LT(diskBefore, 20 << 20);

    const CliRun r = RunDensoraCli({"decompress", big});
    EXPECT_EQ(r.status, 1);
    // The quota is what ran out, not the volume.
    EXPECT_NE(r.err.find("cannot decompress " + big + ": the subvolume's quota (qgroup limit) is used up"),
              std::string::npos)
        << r.err;
    m.Sync();
    EXPECT_EQ(RecordTree(m.Path("sv")), before);
    // Compressed again where it had been rewritten: no more room taken than before.
    EXPECT_TRUE(HasEncodedExtent(big));
    EXPECT_LE(MeasuredSizeOnDisk(big), diskBefore + (1 << 20));
}
