#include "platform/ProbeClient.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace densora::platform {

namespace {

bool Executable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string FindProbe()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const char* rel : {"densora-btrfs-probe", "../probe/densora-btrfs-probe", "../libexec/densora/densora-btrfs-probe"}) {
        const std::string candidate = dir + rel;
        if (Executable(candidate))
            return candidate;
    }
    return {};
}

ProbeClient::ProbeClient(std::string path) : path_(std::move(path)) {}

ProbeClient::~ProbeClient()
{
    Stop();
}

void ProbeClient::Stop() noexcept
{
    if (socket_ >= 0) {
        ::close(socket_); // the helper ends when its input closes
        socket_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

bool ProbeClient::Start()
{
    if (path_.empty())
        path_ = FindProbe();
    if (path_.empty())
        return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    // dup2 onto 0 clears close-on-exec for the copy only.
    const bool arranged = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0) == 0;
    char* argv[] = {path_.data(), nullptr};
    char* envp[] = {nullptr}; // it needs nothing from the environment
    pid_t pid = -1;
    const int rc = arranged ? posix_spawn(&pid, path_.c_str(), &actions, nullptr, argv, envp) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    pid_ = pid;
    socket_ = mine.release();
    return true;
}

ProbeClient::Outcome ProbeClient::Exchange(int folderFd, const int* fds, std::size_t n,
                                           std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents)
{
    std::string header;
    probe::AppendRequestHeader(static_cast<std::uint32_t>(n), header);
    int all[probe::kMaxEntries];
    all[0] = folderFd;
    std::memcpy(all + 1, fds, n * sizeof(int));
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof all)];
    std::memset(control, 0, sizeof control);
    struct iovec iov {header.data(), header.size()};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE((n + 1) * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN((n + 1) * sizeof(int));
    std::memcpy(CMSG_DATA(c), all, (n + 1) * sizeof(int));
    ssize_t sent = -1;
    for (int tries = 0; sent < 0; ++tries) {
        sent = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
        if (sent >= 0 || errno == EINTR)
            continue;
        if (errno != ETOOMANYREFS)
            return Outcome::Failed;
        // The user's descriptors in flight (other walkers' requests, on their
        // way to their helpers) are over the limit for a moment.
        if (tries >= kBusyTries)
            return Outcome::Busy;
        ::sched_yield();
    }
    if (sent != static_cast<ssize_t>(header.size()))
        return Outcome::Failed;

    in_.clear();
    unsigned char chunk[65536];
    for (;;) {
        const long used = probe::ParseReply(in_.data(), in_.size(), static_cast<std::uint32_t>(n), replies, extents);
        if (used < 0)
            return Outcome::Failed;
        if (used > 0)
            return static_cast<std::size_t>(used) == in_.size() ? Outcome::Answered : Outcome::Failed;
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Outcome::Failed;
        in_.insert(in_.end(), chunk, chunk + got);
    }
}

bool ProbeClient::Measure(int folderFd, const char* const* names, const ino_t* inos, std::size_t n,
                          std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents, const int* given)
{
    if (broken_)
        return false;
    if (socket_ < 0 && !Start()) {
        broken_ = true;
        return false;
    }
    constexpr std::size_t kPerRequest = probe::kMaxEntries - 1;
    std::vector<UniqueFd> held;
    std::vector<int> fds;
    std::vector<std::size_t> which;
    std::vector<probe::EntryReply> got;
    const std::size_t repliesFrom = replies.size();
    replies.resize(repliesFrom + n); // Refused until answered
    std::size_t i = 0;
    while (i < n) {
        held.clear();
        fds.clear();
        which.clear();
        for (; i < n && fds.size() < kPerRequest; ++i) {
            // O_PATH: no read permission needed, no access time, never blocks
            // on a fifo; the helper only looks at the inode behind it.
            if (given && given[i] >= 0) {
                fds.push_back(given[i]);
                which.push_back(i);
                continue;
            }
            if (!names[i])
                continue;
            // Whether it is still the inode listed, the helper's answer says.
            UniqueFd fd(::openat(folderFd, names[i], O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!fd)
                continue;
            fds.push_back(fd.get());
            which.push_back(i);
            held.push_back(std::move(fd));
        }
        if (fds.empty())
            continue;
        got.clear();
        const Outcome outcome = Exchange(folderFd, fds.data(), fds.size(), got, extents);
        if (outcome == Outcome::Busy)
            continue; // these stay Refused
        if (outcome != Outcome::Answered || got.size() != fds.size()) {
            broken_ = true;
            Stop();
            return false;
        }
        for (std::size_t k = 0; k < which.size(); ++k) {
            // Replaced since it was listed: not the inode counted, so its
            // figure is not this entry's.
            if (got[k].status == probe::EntryStatus::Exact && got[k].ino != static_cast<std::uint64_t>(inos[which[k]]))
                continue;
            replies[repliesFrom + which[k]] = got[k];
        }
    }
    return true;
}

} // namespace densora::platform
