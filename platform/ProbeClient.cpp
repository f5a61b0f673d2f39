#include "platform/ProbeClient.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace densora::platform {

namespace {

bool Executable(const std::string& path)
{
    struct stat st {};
    // The regular file test is needed because access with X_OK also succeeds on a folder that may
    // be searched.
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
    for (const char* rel :
         {"densora-btrfs-probe", "../probe/densora-btrfs-probe", "../libexec/densora/densora-btrfs-probe"}) {
        std::string candidate = dir + rel;
        if (Executable(candidate))
            return candidate;
    }
    return {};
}

ProbeClient::ProbeClient(std::string path, std::size_t forgetAfter, int answerMs)
    : path_(std::move(path)),
      forgetAfter_(std::min<std::size_t>(forgetAfter, probe::kMaxUnshared)),
      answerMs_(std::max(answerMs, 1))
{}

void ProbeClient::TakeUnshared(std::vector<std::uint64_t>& out)
{
    out.insert(out.end(), unshared_.begin(), unshared_.end());
    unshared_.clear();
}

ProbeClient::~ProbeClient()
{
    Stop();
}

int ProbeClient::Stop(bool kill) noexcept
{
    if (socket_ >= 0) {
        ::close(socket_); // the helper ends when its input closes
        socket_ = -1;
    }
    // Our own child, by its id: one that has not answered may never look at
    // its input again, and waiting for it would hang as it did.
    if (pid_ > 0 && kill)
        ::kill(pid_, SIGKILL);
    int exit = -1;
    if (pid_ > 0) {
        int status = 0;
        pid_t got = -1;
        while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got == pid_ && WIFEXITED(status))
            exit = WEXITSTATUS(status);
        pid_ = -1;
    }
    return exit;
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
    std::string forget = "--forget-after=" + std::to_string(forgetAfter_);
    char* argv[] = {path_.data(), forget.data(), nullptr};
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

bool ProbeClient::Ready(short events) const
{
    for (;;) {
        struct pollfd p {
            socket_, events, 0
        };
        const int ready = ::poll(&p, 1, answerMs_);
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up is ready too: the call that follows says so.
        return ready > 0;
    }
}

ProbeClient::Outcome ProbeClient::Exchange(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries,
                                           std::size_t n, std::vector<probe::EntryReply>& replies,
                                           std::vector<DiskExtent>& extents)
{
    out_.clear();
    probe::AppendRequest(static_cast<std::uint32_t>(nFolders), queries, n, out_);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * probe::kMaxFolders)];
    std::memset(control, 0, sizeof control);
    struct iovec iov {
        out_.data(), out_.size()
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(nFolders * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nFolders * sizeof(int));
    std::memcpy(CMSG_DATA(c), folderFds, nFolders * sizeof(int));
    // The descriptors ride with the first bytes sent; whatever the socket
    // did not take at once follows without them.
    // Every wait for the helper is bounded (a helper that stopped reading
    // or never answers must not hold the walk for good).
    std::size_t sent = 0;
    for (int tries = 0; sent == 0;) {
        const ssize_t w = ::sendmsg(socket_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent = static_cast<std::size_t>(w);
            break;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Ready(POLLOUT))
                return Outcome::Silent;
            continue;
        }
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET))
            return Outcome::Gone;
        if (w == 0 || errno != ETOOMANYREFS)
            return Outcome::Failed;
        // The user's descriptors in flight (other walkers' requests, on their
        // way to their helpers) are over the limit for a moment.
        if (++tries >= kBusyTries)
            return Outcome::Busy;
        ::sched_yield();
    }
    while (sent < out_.size()) {
        const ssize_t w = ::send(socket_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Ready(POLLOUT))
                return Outcome::Silent;
            continue;
        }
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET))
            return Outcome::Gone;
        if (w <= 0)
            return Outcome::Failed;
        sent += static_cast<std::size_t>(w);
    }

    in_.clear();
    unsigned char chunk[65536];
    for (;;) {
        const long used =
            probe::ParseReply(in_.data(), in_.size(), static_cast<std::uint32_t>(n), replies, extents, unshared_);
        if (used == probe::kTooLargeReply)
            return in_.size() == probe::kHeaderBytes ? Outcome::TooLarge : Outcome::Failed;
        if (used < 0)
            return Outcome::Failed;
        if (used > 0)
            return static_cast<std::size_t>(used) == in_.size() ? Outcome::Answered : Outcome::Failed;
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Ready(POLLIN))
                return Outcome::Silent;
            continue;
        }
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return in_.empty() ? Outcome::Gone : Outcome::Failed;
        if (got < 0)
            return Outcome::Failed;
        in_.insert(in_.end(), chunk, chunk + got);
    }
}

bool ProbeClient::Measure(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                          std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents)
{
    if (broken_)
        return false;
    if (nFolders == 0 || nFolders > probe::kMaxFolders)
        return false; // the caller's mistake: nothing asked
    if (socket_ < 0 && !Start()) {
        broken_ = true;
        why_ = Failure::Missing;
        return false;
    }
    const std::size_t repliesFrom = replies.size();
    replies.resize(repliesFrom + n); // Refused until answered
    // Parts still to ask for, {first, count}: a part refused as too large
    // comes back as its two halves, until one entry alone is too large.
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (std::size_t from = 0; from < n; from += probe::kMaxEntries)
        parts.emplace_back(from, std::min<std::size_t>(n - from, probe::kMaxEntries));
    std::reverse(parts.begin(), parts.end());
    std::vector<probe::EntryReply> got;
    bool restarted = false;
    while (!parts.empty()) {
        const auto [from, count] = parts.back();
        parts.pop_back();
        got.clear();
        const std::size_t extentsFrom = extents.size();
        const Outcome outcome = Exchange(folderFds, nFolders, queries + from, count, got, extents);
        if (outcome == Outcome::Gone && !restarted) {
            // Ended by itself (status 0: its idle limit, the walker having
            // waited for work that long): a new one is started, once, and
            // asked the same. One that ended any other way is not.
            extents.resize(extentsFrom);
            restarted = true;
            if (Stop() == 0 && Start()) {
                parts.emplace_back(from, count);
                continue;
            }
        }
        if (outcome == Outcome::Busy)
            continue; // these stay Refused
        if (outcome == Outcome::TooLarge) {
            extents.resize(extentsFrom);
            if (count == 1) {
                ++tooLarge_; // stays Refused
                continue;
            }
            parts.emplace_back(from + count / 2, count - count / 2);
            parts.emplace_back(from, count / 2);
            continue;
        }
        if (outcome != Outcome::Answered || got.size() != count) {
            broken_ = true;
            why_ = outcome == Outcome::Silent ? Failure::Silent : Failure::Failed;
            Stop(true); // given up on: stopped, whatever it is doing
            return false;
        }
        std::copy(got.begin(), got.end(), replies.begin() + static_cast<std::ptrdiff_t>(repliesFrom + from));
        restarted = false;
    }
    return true;
}

} // namespace densora::platform
