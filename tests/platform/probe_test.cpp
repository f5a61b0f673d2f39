// The size helper against its own client and against a hostile one: garbage,
// huge counts, descriptors missing, a file, an O_PATH descriptor or a pipe
// for a folder, folders on ext4, on another btrfs or closed to the user,
// inode numbers that are not the folder's entries. It refuses, it tells
// nothing of what the user could not stat, and it never crashes.
#include "platform/BtrfsExtents.h"
#include "platform/FileSystem.h"
#include "platform/ProbeClient.h"
#include "platform/ProbeProtocol.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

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
    // asNobody: the program runs as the ordinary user nobody, holding only
    // what its file capability gives it.
    explicit Helper(const std::string& program = kProbe, bool asNobody = false)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(pair[1], 0) != 0)
                ::_exit(120);
            if (asNobody && (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(121);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            char* envp[] = {nullptr};
            ::execve(program.c_str(), argv, envp);
            ::_exit(122);
        }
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
            std::vector<std::uint64_t> unshared;
            const long used = probe::ParseReply(in.data(), in.size(), count, replies, extents, unshared);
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

std::string Header(std::uint32_t magic, std::uint32_t folders, std::uint32_t entries)
{
    std::string h(12, '\0');
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, &folders, 4);
    std::memcpy(h.data() + 8, &entries, 4);
    return h;
}

std::string Request(std::uint32_t folders, const std::vector<probe::EntryQuery>& queries)
{
    std::string out;
    probe::AppendRequest(folders, queries.data(), queries.size(), out);
    return out;
}

ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}



} // namespace

TEST(SizeHelper, RefusesMalformedRequestsAndEndsWithoutCrashing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper needs CAP_SYS_ADMIN: run as root";
    const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(any, 0);
    const std::vector<probe::EntryQuery> one = {{2, 0, 4096, 0}};
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> fds;
    };
    const std::vector<Case> cases = {
        {"garbage", "hello, helper, how much do you take?", {}},
        {"a short header", std::string("DBP5", 4), {}},
        {"the earlier protocol's request", Header(0x34504244, 1, 0), {any, any}},
        {"a huge count", Header(probe::kMagic, 1, 0xFFFFFFFFu), {any}},
        {"a huge folder count", Header(probe::kMagic, 0xFFFFFFFFu, 1), {any}},
        {"a count of nothing", Header(probe::kMagic, 1, 0), {any}},
        // A closed descriptor cannot be sent: the client sends fewer.
        {"fewer descriptors than folders", Request(3, one), {any, any}},
        {"no descriptors at all", Request(1, one), {}},
        {"more descriptors than allowed", Request(probe::kMaxFolders, one),
         std::vector<int>(probe::kMaxFolders + 1, any)},
        {"an entry of a folder not sent", Request(1, {{2, 0, 4096, 1}}), {any}},
    };
    for (const Case& c : cases) {
        Helper h;
        ASSERT_TRUE(h.Ok()) << c.what;
        ASSERT_TRUE(h.Send(c.bytes, c.fds)) << c.what;
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        EXPECT_EQ(h.Answer(1, replies, extents), -1) << c.what;
        EXPECT_EQ(h.Wait(), 1) << c.what;
    }
    // A request cut off before its entries came: the helper waits no more
    // than its input lasts, and ends.
    {
        Helper h;
        ASSERT_TRUE(h.Send(Request(1, one).substr(0, probe::kRequestHeaderBytes + 4), {any}));
        EXPECT_EQ(h.Wait(), 1);
    }
    ::close(any);
}

TEST(SizeHelper, AnswersOnlyEntriesOfFoldersTheUserMaySearch)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    MOUNT_OR_SKIP(other, LoopFs::Btrfs);
    MOUNT_OR_SKIP(e, LoopFs::Ext4);
    // b: text, linked (also as open/link-there), open/inner, locked/secret
    // (0700 root: nobody may not search it), private/hidden (the same).
    for (const char* d : {"open", "locked", "private"})
        ASSERT_EQ(::mkdir(b.Path(d).c_str(), 0755), 0) << d;
    for (const char* f : {"text", "linked", "open/inner", "locked/secret", "private/hidden"})
        ASSERT_TRUE(WriteCompressibleFile(b.Path(f), 1 << 20)) << f;
    ASSERT_EQ(::link(b.Path("linked").c_str(), b.Path("open/link-there").c_str()), 0);
    ASSERT_EQ(::symlink("target/of/the/link", b.Path("link").c_str()), 0);
    ASSERT_TRUE(WriteCompressibleFile(other.Path("elsewhere"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(e.Path("ext4file"), 1 << 20));
    ASSERT_EQ(::chmod(b.Path("locked").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(b.Path("private").c_str(), 0700), 0);
    const std::string helper = CapableHelperCopy(b, kProbe);
    ASSERT_FALSE(helper.empty());
    b.Sync();
    other.Sync();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    // Opened by the test (root), sent to a helper that runs as nobody.
    const int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const std::vector<int> folders = {
        ::open(b.Root().c_str(), dirFlags),                         // 0: the session's first
        ::open(b.Path("open").c_str(), dirFlags),                   // 1
        ::open(b.Path("locked").c_str(), dirFlags),                 // 2: closed to nobody
        ::open(b.Path("open").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), // 3
        ::open(b.Path("text").c_str(), O_RDONLY | O_CLOEXEC),       // 4: a file
        pipeFds[0],                                                 // 5
        ::open(e.Root().c_str(), dirFlags),                         // 6: ext4
        ::open(other.Root().c_str(), dirFlags),                     // 7: another btrfs
    };
    for (std::size_t f = 0; f < folders.size(); ++f)
        ASSERT_GE(folders[f], 0) << f;
    struct Entry {
        const char* what;
        std::uint32_t folder;
        std::string path; // whose inode number is asked for
        probe::EntryStatus expected;
    };
    using probe::EntryStatus;
    const std::vector<Entry> entries = {
        {"a file of the folder", 0, b.Path("text"), EntryStatus::Exact},
        {"a file of another folder of the request", 1, b.Path("open/inner"), EntryStatus::Exact},
        {"a file with links in two folders, through one", 0, b.Path("linked"), EntryStatus::Exact},
        {"the same file, through the other", 1, b.Path("open/link-there"), EntryStatus::Exact},
        {"a file of a sibling folder closed to the user", 0, b.Path("private/hidden"), EntryStatus::Refused},
        {"a file of another folder than named", 1, b.Path("text"), EntryStatus::Refused},
        {"the folder itself", 0, b.Root(), EntryStatus::Refused},
        {"a subfolder, not measured", 0, b.Path("open"), EntryStatus::Exact},
        {"a file of a folder the user may not search", 2, b.Path("locked/secret"), EntryStatus::Refused},
        {"through an O_PATH descriptor of the folder", 3, b.Path("open/inner"), EntryStatus::Refused},
        {"through a file's descriptor", 4, b.Path("text"), EntryStatus::Refused},
        {"through a pipe", 5, b.Path("text"), EntryStatus::Refused},
        {"a file of a folder on ext4", 6, e.Path("ext4file"), EntryStatus::Refused},
        {"a file of a folder on another btrfs", 7, other.Path("elsewhere"), EntryStatus::Refused},
        {"an inode nobody has", 0, "", EntryStatus::Refused},
    };
    std::vector<probe::EntryQuery> queries;
    for (const Entry& x : entries) {
        const ino_t ino = x.path.empty() ? 999999 : InodeOf(x.path);
        ASSERT_NE(ino, 0u) << x.what;
        queries.push_back({static_cast<std::uint64_t>(ino), 0, 4096, x.folder});
    }
    Helper h(helper, true);
    ASSERT_TRUE(h.Ok());
    ASSERT_TRUE(h.Send(Request(static_cast<std::uint32_t>(folders.size()), queries), folders));
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_GT(h.Answer(static_cast<std::uint32_t>(entries.size()), replies, extents), 0);
    ASSERT_EQ(replies.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(replies[i].status, entries[i].expected) << entries[i].what;
    // The figures are the tree's: what the scan measures as root.
    const auto bytes = [&](std::size_t i) {
        std::int64_t sum = replies[i].own;
        for (std::uint32_t k = 0; k < replies[i].count; ++k)
            sum += static_cast<std::int64_t>(extents[replies[i].first + k].bytes);
        return sum;
    };
    EXPECT_EQ(bytes(0), MeasuredSizeOnDisk(b.Path("text")));
    EXPECT_LT(bytes(0), 1 << 18);
    EXPECT_EQ(bytes(1), MeasuredSizeOnDisk(b.Path("open/inner")));
    EXPECT_EQ(bytes(2), bytes(3));
    EXPECT_EQ(bytes(7), 0) << "a folder has no data extents";

    // A second request: the same rules, the same helper.
    ASSERT_TRUE(h.Send(Request(1, {queries[0]}), {folders[0]}));
    replies.clear();
    ASSERT_GT(h.Answer(1, replies, extents), 0);
    EXPECT_EQ(replies.at(0).status, EntryStatus::Exact);
    EXPECT_EQ(h.Wait(), 0);
    for (int fd : folders)
        ::close(fd);
    ::close(pipeFds[1]);
}

TEST(SizeHelper, ClientFallsBackWhenTheHelperIsMissing)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs);
    ASSERT_TRUE(WriteCompressibleFile(b.Path("text"), 1 << 16));
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ProbeClient client(b.Path("no-such-helper"));
    const probe::EntryQuery q{static_cast<std::uint64_t>(InodeOf(b.Path("text"))), 0, 4096, 0};
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    EXPECT_FALSE(client.Measure(&folder, 1, &q, 1, replies, extents));
    EXPECT_TRUE(client.Broken());
    ::close(folder);
}

TEST(SizeHelper, AnEntryReplacedSinceItsStatIsNotAnsweredAsTheOldOne)
{
    // The client asks by the inode number of its own stat; a name taken by
    // another file since then no longer names that inode in the folder.
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    for (const char* name : {"kept", "replaced", "newcomer"})
        ASSERT_TRUE(WriteCompressibleFile(b.Path(name), 1 << 18)) << name;
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const ino_t kept = InodeOf(b.Path("kept"));
    const ino_t replaced = InodeOf(b.Path("replaced"));
    ASSERT_EQ(::renameat(folder, "newcomer", folder, "replaced"), 0);
    const std::vector<probe::EntryQuery> queries = {{static_cast<std::uint64_t>(kept), 0, 4096, 0},
                                                    {static_cast<std::uint64_t>(replaced), 0, 4096, 0}};
    ProbeClient client(kProbe);
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_TRUE(client.Measure(&folder, 1, queries.data(), queries.size(), replies, extents));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, probe::EntryStatus::Exact);
    std::int64_t bytes = replies[0].own;
    for (std::uint32_t k = 0; k < replies[0].count; ++k)
        bytes += static_cast<std::int64_t>(extents[replies[0].first + k].bytes);
    EXPECT_EQ(bytes, MeasuredSizeOnDisk(b.Path("kept")));
    EXPECT_EQ(replies[1].status, probe::EntryStatus::Refused);
    ::close(folder);
}
