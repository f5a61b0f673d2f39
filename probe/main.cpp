// densora-btrfs-probe: tells an ordinary user's Densora what files on btrfs
// take on disk, which only the tree search (CAP_SYS_ADMIN) knows. It holds
// that one capability as a file capability and nothing else. It takes no
// paths and opens nothing: the client opens the files itself (so it can only
// ask about what it can reach) and passes the descriptors over the socket on
// standard input. It answers sizes and disk byte numbers, which FIEMAP gives
// any user who can open the file anyway. Any malformed request ends it.
#include "platform/BtrfsExtents.h"
#include "platform/ProbeProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace densora::platform;
using namespace densora::platform::probe;

constexpr long kBtrfsMagic = 0x9123683E;
// An idle client is gone or stuck: the helper does not wait for it longer.
constexpr int kIdleMs = 60000;
constexpr int kExitRefused = 1;
constexpr int kExitSetup = 3;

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

EntryReply Answer(const struct stat& st, std::int64_t own, std::uint32_t first, std::uint32_t count)
{
    EntryReply r{EntryStatus::Exact, own, first, count, st.st_ino};
    r.size = st.st_size;
    r.blocks = st.st_blocks;
    r.mode = st.st_mode;
    r.links = static_cast<std::uint32_t>(st.st_nlink);
    return r;
}

class TreeMeasurer final : public EntryMeasurer {
public:
    void Measure(int folderFd, const int* fds, std::size_t n, std::vector<EntryReply>& replies,
                 std::vector<DiskExtent>& extents) override
    {
        struct stat folder {};
        struct statfs sf {};
        if (::fstat(folderFd, &folder) != 0 || !S_ISDIR(folder.st_mode) || ::fstatfs(folderFd, &sf) != 0 ||
            static_cast<std::uint32_t>(sf.f_type) != static_cast<std::uint32_t>(kBtrfsMagic))
            return; // every entry stays refused
        queries_.clear();
        which_.clear();
        stats_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            struct stat st {};
            // Same device: the same btrfs subvolume as the folder, whose tree
            // the search reads. Anything else is not answered.
            if (::fstat(fds[i], &st) != 0 || st.st_dev != folder.st_dev)
                continue;
            if (S_ISLNK(st.st_mode)) {
                replies[i] = Answer(st, st.st_size, 0, 0); // inline, uncompressed
            } else if (S_ISREG(st.st_mode)) {
                queries_.push_back(InodeQuery{st.st_ino, static_cast<std::int64_t>(st.st_blocks) * 512,
                                              static_cast<std::uint32_t>(st.st_blksize > 0 ? st.st_blksize : 4096)});
                which_.push_back(i);
                stats_.push_back(st);
            }
        }
        if (queries_.empty())
            return;
        answers_.assign(queries_.size(), InodeAnswer{});
        const bool searched = search_.Search(folderFd, queries_.data(), queries_.size(), answers_.data(), extents) == 0;
        for (std::size_t k = 0; k < which_.size(); ++k) {
            EntryReply& r = replies[which_[k]];
            if (!searched) {
                r.status = EntryStatus::Failed;
                continue;
            }
            r = Answer(stats_[k], answers_[k].own, answers_[k].first, answers_[k].count);
        }
    }

private:
    ExtentSearch search_;
    std::vector<InodeQuery> queries_;
    std::vector<InodeAnswer> answers_;
    std::vector<std::size_t> which_;
    std::vector<struct stat> stats_;
};

bool SendAll(int fd, const std::string& data)
{
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t w = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main()
{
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
    const struct rlimit files {kMaxEntries + 16, kMaxEntries + 16};
    const struct rlimit memory {256u << 20, 256u << 20};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setrlimit(RLIMIT_AS, &memory) != 0)
        return kExitSetup;

    TreeMeasurer measurer;
    std::string reply;
    for (;;) {
        struct pollfd p {0, POLLIN, 0};
        const int ready = ::poll(&p, 1, kIdleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        unsigned char header[kHeaderBytes + 1];
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxEntries)];
        struct iovec iov {header, sizeof header};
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
        reply.clear();
        const bool ok = HandleRequest(header, static_cast<std::size_t>(got), fds.data(), fds.size(),
                                      (msg.msg_flags & MSG_CTRUNC) != 0, measurer, reply);
        // Every descriptor from 3 up is one the client sent (nothing else is
        // kept open): one call closes them all.
        for (int fd : fds)
            if (fd < 3)
                ::close(fd);
        if (::close_range(3, ~0u, 0) != 0)
            for (int fd : fds)
                ::close(fd);
        if (!SendAll(0, reply) || !ok)
            return ok ? 0 : kExitRefused;
    }
}
