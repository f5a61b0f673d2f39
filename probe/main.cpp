// densora-btrfs-probe: tells an ordinary user's Densora what files on btrfs
// take on disk, which only the tree search (CAP_SYS_ADMIN) knows. It holds
// that one capability as a file capability and nothing else, and runs as the
// user: the capability does not bypass file permissions. It takes no paths
// and opens nothing a client names. The client passes, over the socket on
// standard input, descriptors of folders it is listing and the inode numbers
// of their entries; the helper answers an entry only if the user may search
// its folder and the folder holds a name of that inode: exactly the entries
// whose stat the user may read anyway. Of those it tells sizes and disk byte
// numbers only for files the user could open for reading (what FIEMAP gives
// anyone who can open the file); of the others, nothing beyond their stat.
// Any malformed request ends it, and so does a client that stops reading.
#include "platform/BtrfsExtents.h"
#include "platform/ProbeProtocol.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/btrfs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// AddressSanitizer reserves terabytes of address space for its shadow
// memory at start: under it, the helper's address-space limit would make
// every allocation fail, so a sanitized build (tests only) goes without.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using namespace densora::platform;
using namespace densora::platform::probe;

constexpr long kBtrfsMagic = 0x9123683E;
// An idle client is gone or stuck: the helper does not wait for it longer.
constexpr int kIdleMs = 60000;
constexpr int kExitRefused = 1;
constexpr int kExitSetup = 3;
// Subvolumes one session may walk through (snapshots, nested volumes).
constexpr std::size_t kMaxDevices = 4096;

// Keeps CAP_SYS_ADMIN in the permitted and effective sets and drops every
// other capability, and any way to gain new ones.
bool KeepOnlySysAdmin()
{
    cap_t caps = cap_init();
    if (!caps)
        return false;
    const cap_value_t admin = CAP_SYS_ADMIN;
    const bool ok = cap_set_flag(caps, CAP_PERMITTED, 1, &admin, CAP_SET) == 0 &&
                    cap_set_flag(caps, CAP_EFFECTIVE, 1, &admin, CAP_SET) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    if (!ok)
        return false;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// What a session has accepted: the first folder's file system, and the
// subvolumes (devices) of it met since.
struct Session {
    bool started = false;
    unsigned char fsid[BTRFS_FSID_SIZE]{};
    std::vector<dev_t> devices;
};

// Whether folderFd may stand for its entries: a folder, opened for reading
// (not O_PATH: such a descriptor needs no right at all on the folder), of the
// btrfs that the session began with, that the user may search.
bool FolderAllowed(int folderFd, Session& session, struct stat& st)
{
    const int flags = ::fcntl(folderFd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0)
        return false;
    if (::fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (std::find(session.devices.begin(), session.devices.end(), st.st_dev) == session.devices.end()) {
        // A new subvolume: btrfs, and the session's file system (one helper
        // serves one walk of one file system; nothing else is asked).
        struct statfs sf {};
        btrfs_ioctl_fs_info_args info{};
        if (::fstatfs(folderFd, &sf) != 0 ||
            static_cast<std::uint32_t>(sf.f_type) != static_cast<std::uint32_t>(kBtrfsMagic) ||
            ::ioctl(folderFd, BTRFS_IOC_FS_INFO, &info) != 0)
            return false;
        if (!session.started) {
            std::memcpy(session.fsid, info.fsid, sizeof session.fsid);
            session.started = true;
        } else if (std::memcmp(session.fsid, info.fsid, sizeof session.fsid) != 0) {
            return false;
        }
        if (session.devices.size() >= kMaxDevices)
            return false;
        session.devices.push_back(st.st_dev);
    }
    // The user may search the folder: the lookup of "." relative to it
    // checks the user's own execute right on it, and the access check the
    // same right once more (CAP_SYS_ADMIN overrides neither; AT_EACCESS:
    // the user's own identity, which the helper runs as), the right that a
    // stat of its entries needs. So the helper tells nothing of an entry
    // whose stat the user could not read; of the others, exact figures only
    // for what the user could read as well (ReadableByUser).
    // (The O_PATH descriptors of the earlier protocol needed the same right,
    // to be opened, and no more.) Asked per request: rights change. One
    // call, no descriptor made and closed: a request has many folders.
    return ::faccessat(folderFd, ".", X_OK, AT_EACCESS) == 0;
}

// Whether the user could open the entry `name` of folderFd, the inode ino
// of device dev, for reading. The helper runs as the user who started it
// (its capability lets it search the tree, never pass a permission check),
// so the kernel's own check of the helper's identity is the user's: mode
// bits, ACLs and whatever a security module adds, with nothing reimplemented
// here. The name is pinned first (O_PATH: nothing is opened, no device
// woken, no lease broken, no atime touched) and its inode compared with the
// one the tree answered for, so a rename between the search and the check
// cannot put another file's rights in its place; then the check is made on
// that very inode.
bool ReadableByUser(int folderFd, std::string_view name, std::uint64_t ino, dev_t dev)
{
    if (name.empty() || name.size() > 255 || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name == "." || name == "..")
        return false;
    const std::string zname(name);
    const UniqueFd fd(::openat(folderFd, zname.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    // faccessat2 itself, not the C library's: where the kernel lacks it, the
    // library would guess from the mode bits alone. Without it: not told.
    return ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == ino && st.st_dev == dev &&
           ::syscall(SYS_faccessat2, fd.get(), "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

class TreeMeasurer final : public EntryMeasurer, private Admission {
public:
    explicit TreeMeasurer(std::size_t forgetAfter)
    {
        search_.SetForgetAfter(forgetAfter);
#ifndef DENSORA_PROBE_BENCH_WITHOUT_READ_CHECK // the bench's copy, to show what the check costs
        search_.SetAdmission(this);
#endif
        search_.SetMostExtents(kMaxRequestExtents);
    }

    bool Measure(const int* folderFds, std::size_t nFolders, const EntryQuery* queries, std::size_t n,
                 std::vector<EntryReply>& replies, std::vector<DiskExtent>& extents,
                 std::vector<std::uint64_t>& unshared) override
    {
        // The tree searched is the first allowed folder's subvolume; a
        // folder of another subvolume in the same request is not answered
        // (the client sends one subvolume a request).
        folderIno_.assign(nFolders, 0);
        int anchor = -1;
        dev_ = 0;
        for (std::size_t f = 0; f < nFolders; ++f) {
            struct stat st {};
            if (!FolderAllowed(folderFds[f], session_, st))
                continue;
            if (anchor < 0) {
                anchor = folderFds[f];
                dev_ = st.st_dev;
            }
            if (st.st_dev == dev_)
                folderIno_[f] = static_cast<std::uint64_t>(st.st_ino);
        }
        queries_.clear();
        which_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t parent = folderIno_[queries[i].folder];
            // A folder is not an entry of itself (its ".." back reference).
            if (parent == 0 || queries[i].ino == parent)
                continue;
            queries_.push_back(InodeQuery{queries[i].ino, queries[i].blocksBytes,
                                          queries[i].blockSize > 0 ? queries[i].blockSize : 4096u, parent});
            which_.push_back(i);
        }
        if (queries_.empty())
            return true;
        folderFds_ = folderFds;
        asked_ = queries;
        answers_.assign(queries_.size(), InodeAnswer{});
        const int error = search_.Search(anchor, queries_.data(), queries_.size(), answers_.data(), extents);
        if (error == E2BIG)
            return false;
        search_.TakeUnshared(unshared);
        for (std::size_t k = 0; k < which_.size(); ++k) {
            EntryReply& r = replies[which_[k]];
            if (error != 0) {
                r.status = EntryStatus::Failed;
                continue;
            }
            if (answers_[k].withheld) {
                r.status = EntryStatus::Closed;
                continue;
            }
            // Not named by its folder: not one of its entries (or one so new
            // that the tree does not have it yet), so nothing is said of it.
            if (!answers_[k].named)
                continue;
            r = EntryReply{answers_[k].unsettled ? EntryStatus::Unsettled : EntryStatus::Exact, answers_[k].own,
                           answers_[k].first, answers_[k].count};
        }
        return true;
    }

private:
    // Asked by the search for each inode a folder of the request names,
    // before anything of it is kept (see ReadableByUser). Every inode is
    // asked, per request: rights change.
    bool Admit(std::size_t query, std::string_view name) override
    {
        const EntryQuery& q = asked_[which_[query]];
        return ReadableByUser(folderFds_[q.folder], name, q.ino, dev_);
    }

    ExtentSearch search_;
    Session session_;
    std::vector<std::uint64_t> folderIno_;
    std::vector<InodeQuery> queries_;
    std::vector<InodeAnswer> answers_;
    std::vector<std::size_t> which_;
    const int* folderFds_ = nullptr;
    const EntryQuery* asked_ = nullptr;
    dev_t dev_ = 0;
};

// What is left of a wait that ends at deadline, in milliseconds for poll.
int Left(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly n bytes, or fails: the client gone, or not done within the
// idle wait (the whole rest of the request, so a client that sends a byte
// now and then holds the helper no longer either).
bool ReadAll(int fd, unsigned char* at, std::size_t n, int idleMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
    while (n > 0) {
        const int left = Left(deadline);
        if (left == 0)
            return false;
        struct pollfd p {
            fd, POLLIN, 0
        };
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(fd, at, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends everything, or fails: the client gone, or not reading for as long
// as the helper waits for an idle one (the whole reply within that time,
// so a client that reads a byte now and then holds it no longer).
bool SendAll(int fd, const std::string& data, int idleMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t w = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            at += static_cast<std::size_t>(w);
            continue;
        }
        if (w == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (errno == EINTR)
            continue;
        const int left = Left(deadline);
        if (left == 0)
            return false;
        struct pollfd p {
            fd, POLLOUT, 0
        };
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0)
            return false;
        // POLLERR or POLLHUP: the next send says what happened.
    }
    return true;
}

// A number of at most seven digits, no more than most.
bool Number(const char* digits, std::size_t most, std::size_t& n)
{
    n = 0;
    if (*digits == 0 || std::strlen(digits) > 7)
        return false;
    for (const char* c = digits; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        n = n * 10 + static_cast<std::size_t>(*c - '0');
    }
    return n <= most;
}

// --forget-after=N (the client's choice, see ExtentSearch::SetForgetAfter):
// how many extents gather before the helper asks which no other file refers
// to. --idle-ms=N: a shorter wait for an idle client than the helper's own
// (never a longer one). Each at most once; anything else is refused.
bool Arguments(int argc, char** argv, std::size_t& after, int& idleMs)
{
    after = 0;
    idleMs = kIdleMs;
    bool sawAfter = false;
    bool sawIdle = false;
    for (int i = 1; i < argc; ++i) {
        constexpr char kAfter[] = "--forget-after=";
        constexpr char kIdle[] = "--idle-ms=";
        std::size_t n = 0;
        if (!sawAfter && std::strncmp(argv[i], kAfter, sizeof kAfter - 1) == 0 &&
            Number(argv[i] + sizeof kAfter - 1, kMaxUnshared, n)) {
            after = n;
            sawAfter = true;
        } else if (!sawIdle && std::strncmp(argv[i], kIdle, sizeof kIdle - 1) == 0 &&
                   Number(argv[i] + sizeof kIdle - 1, kIdleMs, n) && n > 0) {
            idleMs = static_cast<int>(n);
            sawIdle = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t forgetAfter = 0;
    int idleMs = kIdleMs;
    if (!Arguments(argc, argv, forgetAfter, idleMs))
        return kExitSetup;
    // Standard input is the socket; nothing else is kept.
    struct stat in {};
    if (::fstat(0, &in) != 0 || !S_ISSOCK(in.st_mode))
        return kExitSetup;
    ::close_range(3, ~0u, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    if (!KeepOnlySysAdmin())
        return kExitSetup;
    // Few descriptors at a time, a little memory, a little processor time a request.
    const struct rlimit files {
        kMaxFolders + 16, kMaxFolders + 16
    };
    const struct rlimit memory {
        256u << 20, 256u << 20
    };
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || (!kAddressSanitizer && ::setrlimit(RLIMIT_AS, &memory) != 0))
        return kExitSetup;

    TreeMeasurer measurer(forgetAfter);
    std::vector<unsigned char> request;
    std::string reply;
    for (;;) {
        struct pollfd p {
            0, POLLIN, 0
        };
        const int ready = ::poll(&p, 1, idleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        // The header and the descriptors; the descriptors come with the
        // request's first byte, so a read of the header takes them all.
        request.resize(kRequestHeaderBytes);
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFolders)];
        struct iovec iov {
            request.data(), kRequestHeaderBytes
        };
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0; // the client has gone
        std::vector<int> fds;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
                continue;
            const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < k; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        // The rest of the request, only as long as the header says and
        // allows. A header cut short or malformed is answered as refused.
        const std::size_t whole =
            static_cast<std::size_t>(got) == kRequestHeaderBytes ? RequestBytes(request.data()) : 0;
        bool complete = true;
        if (whole > kRequestHeaderBytes) {
            request.resize(whole);
            complete = ReadAll(0, request.data() + kRequestHeaderBytes, whole - kRequestHeaderBytes, idleMs);
        }
        reply.clear();
        bool ok = false;
        try {
            ok = complete && HandleRequest(request.data(), whole > 0 ? request.size() : static_cast<std::size_t>(got),
                                           fds.data(), fds.size(), (msg.msg_flags & MSG_CTRUNC) != 0, measurer, reply);
        } catch (const std::bad_alloc&) {
            // More than the helper's memory allows (the bounds on a reply
            // and on a search's extents keep well within it; this is the
            // last line): refused as too large, which the client asks again
            // in parts. What was built is let go on the way here.
            reply.clear();
            reply.shrink_to_fit();
            AppendRefusal(RequestStatus::TooLarge, reply);
            ok = true;
        }
        // Every descriptor from 3 up is one the client sent (nothing else is
        // kept open): one call closes them all.
        for (int fd : fds)
            if (fd < 3)
                ::close(fd);
        if (::close_range(3, ~0u, 0) != 0)
            for (int fd : fds)
                ::close(fd);
        if (!complete)
            return kExitRefused;
        if (!SendAll(0, reply, idleMs) || !ok)
            return ok ? 0 : kExitRefused;
    }
}
