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
    // path: the helper; empty finds it beside the executable. forgetAfter:
    // as ExtentSearch::SetForgetAfter, for the helper's searches.
    explicit ProbeClient(std::string path = {}, std::size_t forgetAfter = 0);
    ~ProbeClient();
    ProbeClient(const ProbeClient&) = delete;
    ProbeClient& operator=(const ProbeClient&) = delete;

    // Asks for the entries queries[i] of the folders folderFds (at most
    // probe::kMaxFolders, open for reading, all of one btrfs subvolume),
    // each named by the inode number the caller's own stat gave. replies
    // gets one record per query (Refused for one not answered); extents are
    // appended. False when the helper cannot be had or has failed:
    // everything is to be measured some other way, and the client does not
    // try again.
    bool Measure(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                 std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents);

    [[nodiscard]] bool Broken() const noexcept { return broken_; }

    // Extents the helper has told unshared (see ExtentSearch::TakeUnshared).
    void TakeUnshared(std::vector<std::uint64_t>& out);

private:
    enum class Outcome { Answered, Busy, Failed };
    // Tries before a request is given up as Busy.
    static constexpr int kBusyTries = 64;
    bool Start();
    Outcome Exchange(const int* folderFds, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                     std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents);
    void Stop() noexcept;

    std::string path_;
    std::size_t forgetAfter_ = 0;
    std::vector<std::uint64_t> unshared_;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool broken_ = false;
    std::vector<unsigned char> in_;
    std::string out_;
};

} // namespace densora::platform
