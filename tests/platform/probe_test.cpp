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
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace densora::platform;
using namespace densora::test;

namespace {

// The helper must be built before these tests run; posix_spawn takes this path as it stands, with
// no search through PATH.
const std::string kProbe = std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe";

// The helper on one end of a socket pair, the test on the other.
class Helper {
public:
    // asNobody: the program runs as the ordinary user nobody, holding only
    // what its file capability gives it.
    explicit Helper(const std::string& program = kProbe, bool asNobody = false, std::vector<std::string> args = {})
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
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            char* envp[] = {nullptr};
            ::execve(program.c_str(), argv.data(), envp);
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
        struct iovec iov {
            const_cast<char*>(bytes.data()), bytes.size()
        };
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
    // More bytes of a request, without descriptors; false once the helper
    // has gone.
    bool SendMore(const std::string& bytes)
    {
        return ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the helper writes until it has answered `count` entries (or
    // refused, or gone).
    long Answer(std::uint32_t count, std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents,
                std::vector<std::uint64_t>* told = nullptr)
    {
        std::vector<unsigned char> in;
        unsigned char chunk[4096];
        for (;;) {
            std::vector<std::uint64_t> unshared;
            const long used = probe::ParseReply(in.data(), in.size(), count, replies, extents, unshared);
            if (told)
                told->insert(told->end(), unshared.begin(), unshared.end());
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
    // Whether the helper ends by itself within `seconds`, the socket left
    // open and unread; its exit status in *status. Killed when it does not.
    bool EndsWithin(int seconds, int* status)
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0)
            return false;
        struct pollfd p {
            pidfd, POLLIN, 0
        };
        const bool ended = ::poll(&p, 1, seconds * 1000) == 1;
        ::close(pidfd);
        if (!ended)
            ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return ended;
    }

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

// An access ACL (the kernel's xattr form) with the owner's rights from the
// mode, one named user, no rights for the group or others; the mask the
// named user's rights.
bool SetAclForUser(const std::string& path, std::uint32_t uid, std::uint16_t userRights)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct {
        std::uint32_t version = 2;
        Entry entries[5];
    } acl{2, {{0x01, 6, ~0u}, {0x02, userRights, uid}, {0x04, 0, ~0u}, {0x10, userRights, ~0u}, {0x20, 0, ~0u}}};
    return ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

// A file of `count` separate extents of 4 KiB each (holes between them keep
// them apart).
bool WriteManyExtents(const std::string& path, std::uint32_t count)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(4096);
    bool ok = true;
    for (std::uint32_t k = 0; k < count && ok; ++k) {
        for (std::size_t i = 0; i < block.size(); i += 8)
            std::memcpy(block.data() + i, &k, sizeof k);
        ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(k) * 8192) ==
             static_cast<ssize_t>(block.size());
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The disk byte numbers of a file's extents, by the tree search as root.
std::vector<std::uint64_t> ExtentsOf(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ExtentSearch search;
    const InodeQuery q{static_cast<std::uint64_t>(InodeOf(path)), 0, 4096};
    InodeAnswer answer;
    std::vector<DiskExtent> extents;
    std::vector<std::uint64_t> out;
    if (fd >= 0 && search.Search(fd, &q, 1, &answer, extents) == 0)
        for (const DiskExtent& x : extents)
            out.push_back(x.bytenr);
    if (fd >= 0)
        ::close(fd);
    return out;
}

std::int64_t BytesOf(const probe::EntryReply& r, const std::vector<DiskExtent>& extents)
{
    std::int64_t sum = r.own;
    for (std::uint32_t k = 0; k < r.count; ++k)
        sum += static_cast<std::int64_t>(extents[r.first + k].bytes);
    return sum;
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
        ::open(b.Root().c_str(), dirFlags),                               // 0: the session's first
        ::open(b.Path("open").c_str(), dirFlags),                         // 1
        ::open(b.Path("locked").c_str(), dirFlags),                       // 2: closed to nobody
        ::open(b.Path("open").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), // 3
        ::open(b.Path("text").c_str(), O_RDONLY | O_CLOEXEC),             // 4: a file
        pipeFds[0],                                                       // 5
        ::open(e.Root().c_str(), dirFlags),                               // 6: ext4
        ::open(other.Root().c_str(), dirFlags),                           // 7: another btrfs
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

TEST(SizeHelper, TellsAnOrdinaryUserNoMoreThanStatOfFilesTheyMayNotRead)
{
    // Two root files of mode 0600, the same size and st_blocks, in a folder
    // anyone may list: how well each compresses is about its content. Beside
    // them files the user may read, by the mode, the group or an ACL, and
    // one the mode would allow but an ACL does not.
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 0, "compress=zstd");
    ASSERT_TRUE(WriteCompressibleFile(b.Path("secret-text"), 1 << 20));
    ASSERT_TRUE(WriteIncompressibleFile(b.Path("secret-noise"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(b.Path("readable"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(b.Path("group-readable"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(b.Path("granted-by-acl"), 1 << 20));
    ASSERT_TRUE(WriteCompressibleFile(b.Path("denied-by-acl"), 1 << 20));
    for (const char* f : {"secret-text", "secret-noise", "granted-by-acl"})
        ASSERT_EQ(::chmod(b.Path(f).c_str(), 0600), 0) << f;
    ASSERT_EQ(::chmod(b.Path("readable").c_str(), 0644), 0);
    ASSERT_EQ(::chown(b.Path("group-readable").c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(b.Path("group-readable").c_str(), 0640), 0);
    ASSERT_TRUE(SetAclForUser(b.Path("granted-by-acl"), 65534, 4)) << std::strerror(errno);
    ASSERT_EQ(::chmod(b.Path("denied-by-acl").c_str(), 0644), 0);
    ASSERT_TRUE(SetAclForUser(b.Path("denied-by-acl"), 65534, 0)) << std::strerror(errno);
    ASSERT_EQ(::chmod(b.Root().c_str(), 0755), 0);
    const std::string helper = CapableHelperCopy(b, kProbe);
    ASSERT_FALSE(helper.empty());
    b.Sync();
    struct stat text {};
    struct stat noise {};
    ASSERT_EQ(::stat(b.Path("secret-text").c_str(), &text), 0);
    ASSERT_EQ(::stat(b.Path("secret-noise").c_str(), &noise), 0);
    ASSERT_EQ(text.st_blocks, noise.st_blocks) << "stat alone tells them apart";

    using probe::EntryStatus;
    struct Entry {
        const char* name;
        EntryStatus expected;
    };
    const std::vector<Entry> entries = {
        {"secret-text", EntryStatus::Closed},   {"secret-noise", EntryStatus::Closed},
        {"readable", EntryStatus::Exact},       {"group-readable", EntryStatus::Exact},
        {"granted-by-acl", EntryStatus::Exact}, {"denied-by-acl", EntryStatus::Closed},
    };
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::vector<probe::EntryQuery> queries;
    std::set<std::uint64_t> closedExtents;
    for (const Entry& e : entries) {
        queries.push_back({static_cast<std::uint64_t>(InodeOf(b.Path(e.name))), 0, 4096, 0});
        if (e.expected == EntryStatus::Closed)
            for (std::uint64_t bytenr : ExtentsOf(b.Path(e.name)))
                closedExtents.insert(bytenr);
    }
    ASSERT_FALSE(closedExtents.empty());
    // Every extent asked about for being unshared at once: none of the
    // closed files' may be told.
    Helper h(helper, true, {"--forget-after=1"});
    ASSERT_TRUE(h.Ok());
    ASSERT_TRUE(h.Send(Request(1, queries), {folder}));
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    std::vector<std::uint64_t> told;
    ASSERT_GT(h.Answer(static_cast<std::uint32_t>(entries.size()), replies, extents, &told), 0);
    ASSERT_EQ(replies.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(replies[i].status, entries[i].expected) << entries[i].name;
        if (entries[i].expected == EntryStatus::Exact)
            EXPECT_EQ(BytesOf(replies[i], extents), MeasuredSizeOnDisk(b.Path(entries[i].name))) << entries[i].name;
        else
            EXPECT_EQ(replies[i].count + static_cast<std::uint64_t>(replies[i].own), 0u) << entries[i].name;
    }
    for (const DiskExtent& x : extents)
        EXPECT_EQ(closedExtents.count(x.bytenr), 0u) << "an extent of a closed file was told";
    EXPECT_FALSE(told.empty()) << "the readable files' extents are unshared";
    for (std::uint64_t bytenr : told)
        EXPECT_EQ(closedExtents.count(bytenr), 0u) << "an extent of a closed file was told unshared";

    // Rights are asked per request: opened to the user, the same file is
    // answered.
    ASSERT_EQ(::chmod(b.Path("secret-text").c_str(), 0644), 0);
    ASSERT_TRUE(h.Send(Request(1, {queries[0]}), {folder}));
    replies.clear();
    ASSERT_GT(h.Answer(1, replies, extents), 0);
    EXPECT_EQ(replies.at(0).status, EntryStatus::Exact);
    EXPECT_EQ(h.Wait(), 0);
    ::close(folder);
}

TEST(SizeHelper, OneFileOfManyExtentsAskedForAgainAndAgainIsRefusedAsTooLargeNotFatal)
{
    // 8,192 extents named 4,096 times in one request: 512 MiB of reply for
    // one file's 128 KiB of extent list.
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 256);
    ASSERT_TRUE(WriteManyExtents(b.Path("fragmented"), 8192));
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const probe::EntryQuery one{static_cast<std::uint64_t>(InodeOf(b.Path("fragmented"))), 0, 4096, 0};
    const std::vector<probe::EntryQuery> many(probe::kMaxEntries, one);
    {
        Helper h;
        ASSERT_TRUE(h.Ok());
        ASSERT_TRUE(h.Send(Request(1, many), {folder}));
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        EXPECT_EQ(h.Answer(static_cast<std::uint32_t>(many.size()), replies, extents), probe::kTooLargeReply);
        // Still there, and answering.
        ASSERT_TRUE(h.Send(Request(1, {one}), {folder}));
        ASSERT_GT(h.Answer(1, replies, extents), 0);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, probe::EntryStatus::Exact);
        EXPECT_EQ(replies[0].count, 8192u);
        EXPECT_EQ(h.Wait(), 0);
    }
    // The client asks again in parts until each is answered: every entry
    // exact, the file's own figure each time.
    ProbeClient client(kProbe);
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_TRUE(client.Measure(&folder, 1, many.data(), many.size(), replies, extents));
    ASSERT_EQ(replies.size(), many.size());
    const std::int64_t expected = MeasuredSizeOnDisk(b.Path("fragmented"));
    std::size_t exact = 0;
    for (const probe::EntryReply& r : replies)
        exact += r.status == probe::EntryStatus::Exact && r.count == 8192 && BytesOf(r, extents) == expected;
    EXPECT_EQ(exact, many.size());
    EXPECT_EQ(client.TooLarge(), 0u);
    EXPECT_FALSE(client.Broken());
    ::close(folder);
}

TEST(SizeHelper, AClientThatStopsReadingDoesNotHoldTheHelper)
{
    MOUNT_OR_SKIP(b, LoopFs::Btrfs, 256);
    ASSERT_TRUE(WriteManyExtents(b.Path("fragmented"), 8192));
    b.Sync();
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const probe::EntryQuery one{static_cast<std::uint64_t>(InodeOf(b.Path("fragmented"))), 0, 4096, 0};
    // A helper that waits a second for an idle client (60 by default).
    Helper h(kProbe, false, {"--idle-ms=1000"});
    ASSERT_TRUE(h.Ok());
    ASSERT_TRUE(h.Send(Request(1, {one}), {folder}));
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    ASSERT_GT(h.Answer(1, replies, extents), 0) << "it answers a client that reads";
    // 16 MiB of reply, far more than the socket holds, and nobody reading.
    ASSERT_TRUE(h.Send(Request(1, std::vector<probe::EntryQuery>(128, one)), {folder}));
    int status = -1;
    EXPECT_TRUE(h.EndsWithin(20, &status)) << "still sending after 20 s";
    EXPECT_EQ(status, 0);
    ::close(folder);
}

TEST(SizeHelper, AHelperThatNeverAnswersIsGivenUpOnAndSaidSo)
{
    // A stand-in that takes its input and never reads it.
    char dir[] = "/tmp/densora-silent-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fake = std::string(dir) + "/silent-helper";
    {
        std::ofstream out(fake);
        out << "#!/bin/sh\nexec sleep 600\n";
    }
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    const int folder = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const probe::EntryQuery q{static_cast<std::uint64_t>(InodeOf(fake)), 0, 4096, 0};
    ProbeClient client(fake, 0, 500);
    std::vector<probe::EntryReply> replies;
    std::vector<DiskExtent> extents;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Measure(&folder, 1, &q, 1, replies, extents));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(client.Broken());
    EXPECT_EQ(client.Why(), ProbeClient::Failure::Silent);
    // Given up for good: no second wait.
    EXPECT_FALSE(client.Measure(&folder, 1, &q, 1, replies, extents));
    ::close(folder);
    ::unlink(fake.c_str());
    ::rmdir(dir);
}

TEST(SizeHelper, AClientThatTricklesItsRequestDoesNotHoldTheHelper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper needs CAP_SYS_ADMIN: run as root";
    const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(any, 0);
    // A second's wait for an idle client; the request's rest then comes a
    // byte every fifth of a second, never idle for that long.
    Helper h(kProbe, false, {"--idle-ms=1000"});
    ASSERT_TRUE(h.Ok());
    const std::string request = Request(1, std::vector<probe::EntryQuery>(64, {2, 0, 4096, 0}));
    ASSERT_TRUE(h.Send(request.substr(0, probe::kRequestHeaderBytes), {any}));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = probe::kRequestHeaderBytes; at < request.size(); ++at) {
        if (!h.SendMore(request.substr(at, 1)))
            break; // the helper has gone
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20))
            break;
    }
    int status = -1;
    EXPECT_TRUE(h.EndsWithin(5, &status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(status, 1) << "a request cut short is refused";
    ::close(any);
}

TEST(SizeHelper, AHelperThatEndedByItselfIsStartedAgainOnceNotForever)
{
    // The helper ends when its client has been idle for a minute (a walker
    // waiting for work): the next request finds it gone.
    MOUNT_OR_SKIP(b, LoopFs::Btrfs);
    ASSERT_TRUE(WriteCompressibleFile(b.Path("text"), 1 << 16));
    b.Sync();
    const std::string runs = b.Path("runs");
    struct Case {
        const char* what;
        std::string script; // each start appends a line to runs
        bool answered;
        int starts;
    };
    const std::string count = "echo run >> " + runs + "\n";
    const std::vector<Case> cases = {
        {"ended after its idle wait, then a working one",
         "#!/bin/sh\n" + count + "[ \"$(wc -l < " + runs + ")\" -gt 1 ] && exec " + kProbe + " \"$@\"\nexit 0\n", true,
         2},
        {"ends at once every time", "#!/bin/sh\n" + count + "exit 0\n", false, 2},
        {"fails at once", "#!/bin/sh\n" + count + "exit 3\n", false, 1},
    };
    const int folder = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const probe::EntryQuery q{static_cast<std::uint64_t>(InodeOf(b.Path("text"))), 0, 4096, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(runs.c_str());
        const std::string script = b.Path("helper.sh");
        {
            std::ofstream out(script);
            out << c.script;
        }
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        ProbeClient client(script);
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        EXPECT_EQ(client.Measure(&folder, 1, &q, 1, replies, extents), c.answered);
        if (c.answered) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, probe::EntryStatus::Exact);
            EXPECT_EQ(BytesOf(replies[0], extents), MeasuredSizeOnDisk(b.Path("text")));
        } else {
            EXPECT_EQ(client.Why(), ProbeClient::Failure::Failed);
        }
        std::ifstream in(runs);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        EXPECT_EQ(lines, c.starts);
    }
    ::close(folder);
}
