#pragma once
// Talks to densora-btrfs-probe, the helper that gives an ordinary user exact
// sizes on disk on btrfs. Started on demand, without a shell; one helper per
// client, and a client per walker thread (not thread-safe).
#include "platform/BtrfsExtents.h"
#include "platform/ProbeProtocol.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace densora::platform {

// Where the helper lies beside the running executable: the build tree
// (probe/ next to cli/, app/, tests/) or the install tree
// (libexec/densora/ next to bin/). Empty when it is not there.
[[nodiscard]] std::string FindProbe();

class ProbeClient final {
public:
    // How long the client waits for the helper to take or give a byte
    // before it gives up on it: a search of thousands of files takes a
    // fraction of a second, the commit a session may wait for a few seconds
    // on a busy disk.
    static constexpr int kDefaultAnswerMs = 30000;

    // path: the helper; empty finds it beside the executable. forgetAfter:
    // as ExtentSearch::SetForgetAfter, for the helper's searches. answerMs:
    // the wait above (at least 1).
    explicit ProbeClient(std::string path = {}, std::size_t forgetAfter = 0, int answerMs = kDefaultAnswerMs);
    ~ProbeClient();
    ProbeClient(const ProbeClient&) = delete;
    ProbeClient& operator=(const ProbeClient&) = delete;

    // Asks for the entries queries[i] of the folders folderFds (at most
    // probe::kMaxFolders, open for reading, all of one btrfs subvolume),
    // each named by the inode number the caller's own stat gave. replies
    // gets one record per query (Refused for one not answered, Closed for a
    // file the user could not read); extents are appended. A request whose
    // reply would be too large is asked again in parts; an entry too large
    // on its own stays Refused and is counted in TooLarge(). False when the
    // helper cannot be had or has failed (Why() says how): everything is to
    // be measured some other way, and the client does not try again.
    bool Measure(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                 std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents);

    [[nodiscard]] bool Broken() const noexcept { return broken_; }

    enum class Failure {
        None,
        Missing, // not found, or could not be started
        Silent,  // did not answer within the wait (and was stopped)
        Failed,  // ended, or answered what makes no sense
    };
    [[nodiscard]] Failure Why() const noexcept { return why_; }
    // Entries left unanswered because their reply alone was too large.
    [[nodiscard]] std::uint64_t TooLarge() const noexcept { return tooLarge_; }

    // Extents the helper has told unshared (see ExtentSearch::TakeUnshared).
    void TakeUnshared(std::vector<std::uint64_t>& out);

private:
    // Gone: the helper had ended before a byte of the answer (it ends when
    // its client has been idle for a minute: a walker waiting for work).
    enum class Outcome {
        Answered,
        Busy,
        TooLarge,
        Silent,
        Gone,
        Failed
    };
    // Tries before a request is given up as Busy.
    static constexpr int kBusyTries = 64;
    bool Start();
    Outcome Exchange(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                     std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents);
    // Closes the socket and waits for the helper; a silent one is killed
    // first (it may not be reading its input at all). Its exit status, -1
    // for a signal or none.
    int Stop(bool kill = false) noexcept;
    // Waits until the socket is ready for events, at most the answer time.
    [[nodiscard]] bool Ready(short events) const;

    std::string path_;
    std::size_t forgetAfter_ = 0;
    int answerMs_ = kDefaultAnswerMs;
    std::vector<std::uint64_t> unshared_;
    Failure why_ = Failure::None;
    std::uint64_t tooLarge_ = 0;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool broken_ = false;
    std::vector<unsigned char> in_;
    std::string out_;
};

} // namespace densora::platform
