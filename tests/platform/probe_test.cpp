// The size helper against its own client and against a hostile one: garbage,
// huge counts, descriptors missing, a folder, a pipe, a file on ext4, a file
// on another btrfs. It refuses, and it never crashes.
#include "platform/BtrfsExtents.h"
#include "platform/FileSystem.h"
#include "platform/ProbeClient.h"
#include "platform/ProbeProtocol.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace densora::platform;
using namespace densora::test;

namespace {

const std::string kProbe = std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe";

// The helper on one end of a socket pair, the test on the other.
class Helper {
public:
    Helper()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        char* argv[] = {const_cast<char*>(kProbe.c_str()), nullptr};
        char* envp[] = {nullptr};
        if (posix_spawn(&pid_, kProbe.c_str(), &actions, nullptr, argv, envp) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        sock_ = pair[0];
    }
    ~Helper()
    {
        if (sock_ >= 0)
            ::close(sock_);
        if (pid_ > 0)
            Wait();
    }
    // Sends bytes with the descriptors attached.
    bool Send(const std::string& bytes, const std::vector<int>& fds)
    {
        struct iovec iov {const_cast<char*>(bytes.data()), bytes.size()};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return ::sendmsg(sock_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the helper writes until it has answered `count` entries (or
    // refused, or gone).
    long Answer(std::uint32_t count, std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents)
    {
        std::vector<unsigned char> in;
        unsigned char chunk[4096];
        for (;;) {
            const long used = probe::ParseReply(in.data(), in.size(), count, replies, extents);
            if (used != 0)
                return used;
            const ssize_t got = ::recv(sock_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return -2; // gone without a word
            in.insert(in.end(), chunk, chunk + got);
        }
    }
    // Ends the conversation; the helper's exit status, or -1 for a signal.
    int Wait()
    {
        if (sock_ >= 0) {
            ::close(sock_);
            sock_ = -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] bool Ok() const { return pid_ > 0 && sock_ >= 0; }

private:
    pid_t pid_ = -1;
    int sock_ = -1;
};

std::string Header(std::uint32_t magic, std::uint32_t count)
{
    std::string h(8, '\0');
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, &count, 4);
    return h;
}

int OpenPath(const std::string& p, int flags = O_PATH | O_NOFOLLOW)
{
    return ::open(p.c_str(), flags | O_CLOEXEC);
}

} // namespace

TEST(SizeHelper, RefusesMalformedRequestsAndEndsWithoutCrashing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper needs CAP_SYS_ADMIN: run as root";
    const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(any, 0);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> fds;
    };
    const std::vector<Case> cases = {
        {"garbage", "hello, helper, how much do you take?", {}},
        {"a short header", std::string("DBP", 3), {}},
        {"the wrong magic", Header(0x12345678, 1), {any, any}},
        {"a huge count", Header(probe::kMagic, 0xFFFFFFFFu), {any, any}},
        {"a count of nothing", Header(probe::kMagic, 0), {any}},
        {"fewer descriptors than counted", Header(probe::kMagic, 5), {any, any}},
        {"no descriptors at all", Header(probe::kMagic, 1), {}},
        {"more descriptors than allowed", Header(probe::kMagic, probe::kMaxEntries),
         std::vector<int>(probe::kMaxEntries + 1, any)},
    };
    for (const Case& c : cases) {
        Helper h;
        ASSERT_TRUE(h.Ok()) << c.what;
        // Too many descriptors may be refused by the kernel already.
        if (!h.Send(c.bytes, c.fds)) {
            EXPECT_GT(c.fds.size(), 64u) << c.what;
            continue;
        }
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        EXPECT_EQ(h.Answer(1, replies, extents), -1) << c.what;
        EXPECT_EQ(h.Wait(), 1) << c.what;
    }
    ::close(any);
}

TEST(SizeHelper, AnswersOnlyForFilesOfTheFoldersSubvolume)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    MOUNT_OR_SKIP(other, LoopFs::Btrfs);
    MOUNT_OR_SKIP(e, LoopFs::Ext4);
    ASSERT_TRUE(WriteCompressibleFile(b.Path("text"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(other.Path("elsewhere"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(e.Path("ext4file"), 1 << 20));
    ASSERT_EQ(::symlink("target/of/the/link", b.Path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(b.Path("folder").c_str(), 0755), 0);
    b.Sync();
    other.Sync();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct Entry {
        const char* what;
        int fd;
        probe::EntryStatus expected;
    };
    const std::vector<Entry> entries = {
        {"a file of the folder's subvolume", OpenPath(b.Path("text")), probe::EntryStatus::Exact},
        {"a symbolic link", OpenPath(b.Path("link")), probe::EntryStatus::Exact},
        {"a folder", OpenPath(b.Path("folder")), probe::EntryStatus::Refused},
        {"a pipe", pipeFds[0], probe::EntryStatus::Refused},
        {"a file on ext4", OpenPath(e.Path("ext4file")), probe::EntryStatus::Refused},
        {"a file on another btrfs", OpenPath(other.Path("elsewhere")), probe::EntryStatus::Refused},
    };
    std::vector<int> fds{folder};
    for (const Entry& x : entries) {
        ASSERT_GE(x.fd, 0) << x.what;
        fds.push_back(x.fd);
    }
    Helper h;
    ASSERT_TRUE(h.Ok());
    ASSERT_TRUE(h.Send(Header(probe::kMagic, static_cast<std::uint32_t>(entries.size())), fds));
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_GT(h.Answer(static_cast<std::uint32_t>(entries.size()), replies, extents), 0);
    ASSERT_EQ(replies.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(replies[i].status, entries[i].expected) << entries[i].what;
    // The file's figure is the tree's: what the scan measures as root.
    std::int64_t text = replies[0].own;
    for (std::uint32_t k = 0; k < replies[0].count; ++k)
        text += static_cast<std::int64_t>(extents[replies[0].first + k].bytes);
    EXPECT_EQ(text, MeasuredSizeOnDisk(b.Path("text")));
    EXPECT_LT(text, 1 << 18);
    EXPECT_EQ(replies[1].own, 18);
    // With each answer, what the client would otherwise look up again.
    for (std::size_t i : {0u, 1u}) {
        struct stat st {};
        ASSERT_EQ(::fstat(entries[i].fd, &st), 0);
        EXPECT_EQ(replies[i].ino, static_cast<std::uint64_t>(st.st_ino)) << entries[i].what;
        EXPECT_EQ(replies[i].size, st.st_size) << entries[i].what;
        EXPECT_EQ(replies[i].blocks, st.st_blocks) << entries[i].what;
        EXPECT_EQ(replies[i].mode, st.st_mode) << entries[i].what;
        EXPECT_EQ(replies[i].links, st.st_nlink) << entries[i].what;
    }
    for (std::size_t i = 2; i < entries.size(); ++i)
        EXPECT_EQ(replies[i].mode, 0u) << entries[i].what << ": nothing said of what is not answered";

    // A folder on ext4 in first place: nothing is answered, the helper goes on.
    const int extFolder = ::open(e.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(h.Send(Header(probe::kMagic, 1), {extFolder, fds[1]}));
    replies.clear();
    ASSERT_GT(h.Answer(1, replies, extents), 0);
    EXPECT_EQ(replies.at(0).status, probe::EntryStatus::Refused);
    EXPECT_EQ(h.Wait(), 0);
    for (int fd : fds)
        ::close(fd);
    ::close(extFolder);
    ::close(pipeFds[1]);
}

TEST(SizeHelper, ClientFallsBackWhenTheHelperIsMissing)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs);
    ASSERT_TRUE(WriteCompressibleFile(b.Path("text"), 1 << 16));
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::fstatat(folder, "text", &st, AT_SYMLINK_NOFOLLOW), 0);
    ProbeClient client(b.Path("no-such-helper"));
    const char* name = "text";
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    EXPECT_FALSE(client.Measure(folder, &name, &st.st_ino, 1, replies, extents));
    EXPECT_TRUE(client.Broken());
    ::close(folder);
}

TEST(SizeHelper, ClientRefusesEntriesThatAreNoLongerTheInodeListed)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    for (const char* name : {"kept", "replaced", "newcomer", "other"})
        ASSERT_TRUE(WriteCompressibleFile(b.Path(name), 1 << 18)) << name;
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct stat kept {}, replaced {}, other {};
    ASSERT_EQ(::fstatat(folder, "kept", &kept, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstatat(folder, "replaced", &replaced, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstatat(folder, "other", &other, AT_SYMLINK_NOFOLLOW), 0);
    // Listed, then another file takes the name before it is measured.
    ASSERT_EQ(::renameat(folder, "newcomer", folder, "replaced"), 0);
    const int keptFd = OpenPath(b.Path("kept"));
    ASSERT_GE(keptFd, 0);

    struct Case {
        const char* what;
        const char* name;
        ino_t ino;
        int given;
        probe::EntryStatus expected;
    };
    const std::vector<Case> cases = {
        {"an unchanged file opened by name", "kept", kept.st_ino, -1, probe::EntryStatus::Exact},
        {"a name taken by another file", "replaced", replaced.st_ino, -1, probe::EntryStatus::Refused},
        {"a descriptor of another file than listed", "other", other.st_ino, keptFd, probe::EntryStatus::Refused},
        {"an unchanged file's descriptor", "kept", kept.st_ino, keptFd, probe::EntryStatus::Exact},
    };
    std::vector<const char*> names;
    std::vector<ino_t> inos;
    std::vector<int> given;
    for (const Case& c : cases) {
        names.push_back(c.name);
        inos.push_back(c.ino);
        given.push_back(c.given);
    }
    ProbeClient client(kProbe);
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_TRUE(client.Measure(folder, names.data(), inos.data(), cases.size(), replies, extents, given.data()));
    ASSERT_EQ(replies.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(replies[i].status, cases[i].expected) << cases[i].what;
        if (replies[i].status != probe::EntryStatus::Exact)
            continue;
        EXPECT_EQ(replies[i].ino, static_cast<std::uint64_t>(kept.st_ino)) << cases[i].what;
        std::int64_t bytes = replies[i].own;
        for (std::uint32_t k = 0; k < replies[i].count; ++k)
            bytes += static_cast<std::int64_t>(extents[replies[i].first + k].bytes);
        EXPECT_EQ(bytes, MeasuredSizeOnDisk(b.Path("kept"))) << cases[i].what;
    }
    ::close(keptFd);
    ::close(folder);
}

TEST(SizeOnDisk, EntriesOpenedButNotLookedAtAreLookedAtWhenMeasured)
{
    // The walk opens files for the size helper and leaves looking at them to
    // its answer; where the helper is not asked, the measuring looks itself.
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    ASSERT_TRUE(WriteCompressibleFile(b.Path("text"), 1 << 18));
    ASSERT_EQ(::symlink("somewhere/else", b.Path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(b.Path("became-a-folder").c_str(), 0755), 0);
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct stat folderSt {};
    ASSERT_EQ(::fstat(folder, &folderSt), 0);
    struct Case {
        const char* name;
        bool exactOn; // false: st_blocks only, the helper never asked
        std::int64_t expectedOnDisk;
    };
    const std::vector<Case> cases = {
        {"text", true, MeasuredSizeOnDisk(b.Path("text"))},
        {"text", false, BlocksSizeOnDisk(b.Path("text"))},
        {"link", true, 14},
        {"became-a-folder", true, 0},
    };
    for (const Case& c : cases) {
        SizeOnDiskReader reader;
        reader.SetExactBtrfs(c.exactOn);
        reader.SetProbePath("none");
        SizeEntry e;
        e.name = c.name;
        e.pathFd = ::openat(folder, c.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(e.pathFd, 0) << c.name;
        e.statPending = true;
        e.st.st_mode = S_IFREG; // what the listing said
        e.st.st_dev = folderSt.st_dev;
        reader.MeasureBatch(folder, folderSt.st_dev, &e, 1);
        struct stat real {};
        ASSERT_EQ(::fstatat(folder, c.name, &real, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_FALSE(e.statPending) << c.name;
        EXPECT_EQ(e.st.st_mode, real.st_mode) << c.name;
        EXPECT_EQ(e.st.st_size, real.st_size) << c.name;
        EXPECT_EQ(e.st.st_ino, real.st_ino) << c.name;
        std::int64_t bytes = e.own;
        for (std::uint32_t k = 0; k < e.count; ++k)
            bytes += static_cast<std::int64_t>(reader.Extents()[e.first + k].bytes);
        EXPECT_EQ(bytes, c.expectedOnDisk) << c.name << (c.exactOn ? " exact" : " st_blocks");
        EXPECT_EQ(e.estimate, !c.exactOn) << c.name;
        ::close(e.pathFd);
    }
    ::close(folder);
}
