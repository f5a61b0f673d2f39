#include "platform/EntrySwitcher.h"

#include "platform/Compression.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace densora::platform {

namespace {

// A batch holds a descriptor per file: well below the usual limit of 1024,
// beside what the caller's walk keeps open.
constexpr std::size_t kDefaultHeldFiles = 256;
// And at most this much data waiting for its writeback at once.
constexpr std::int64_t kDefaultHeldBytes = std::int64_t{256} << 20;

} // namespace

struct EntrySwitcher::State {
    struct Held {
        SwitchRun::PendingFile file;
        std::string shownPath;
    };

    State(const CompressionOptions& options, Outcome out) : run(options), outcome(std::move(out)) {}

    SwitchRun run;
    Outcome outcome;
    std::vector<Held> held;
    std::int64_t heldBytes = 0;
    std::size_t maxFiles = kDefaultHeldFiles;
    std::int64_t maxBytes = kDefaultHeldBytes;

    void Tell(const std::string& shownPath, CompressionStatus status, std::int64_t bytes) const
    {
        if (outcome)
            outcome(shownPath, status, bytes);
    }

    // The files of a batch were all set writing by their defragment; they
    // are checked only now, so that the writeback of the whole batch runs
    // at once instead of one file after the other. Reading a file's map
    // waits for its data still under way (FIEMAP_FLAG_SYNC), so no fsync or
    // commit per file is needed for the check; what was switched is made
    // durable once, at Flush.
    void Settle()
    {
        std::vector<Held> batch = std::move(held);
        held.clear();
        heldBytes = 0;
        for (Held& h : batch) {
            const std::uint64_t dev = SwitchRun::DeviceOf(*h.file);
            if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == dev; }))
                devices.emplace_back(dev, UniqueFd(::fcntl(SwitchRun::FdOf(*h.file), F_DUPFD_CLOEXEC, 0)));
            const std::int64_t bytes = SwitchRun::BytesOf(*h.file);
            const CompressionStatus status = run.Finish(*h.file, true);
            h.file.reset(); // closed (and its lease given up) before anyone is told
            Tell(h.shownPath, status, bytes);
        }
    }

    // One commit per file system for everything switched since the last.
    void Commit()
    {
        for (auto& [dev, fd] : devices)
            if (fd && ::syncfs(fd.get()) != 0)
                run.Note(std::string("the file system could not write out the switched files: ") +
                         std::strerror(errno));
        devices.clear();
    }

    // A descriptor on each file system written to since the last commit.
    std::vector<std::pair<std::uint64_t, UniqueFd>> devices;
};

EntrySwitcher::EntrySwitcher(const CompressionOptions& options, Outcome outcome)
    : d(std::make_unique<State>(options, std::move(outcome)))
{
}

// Whatever is still held is settled: its outcome must arrive.
EntrySwitcher::~EntrySwitcher()
{
    Flush();
}

void EntrySwitcher::Switch(int dirFd, const char* name, const std::string& shownPath)
{
    SwitchRun::PendingFile pending;
    const CompressionStatus status = d->run.Start(dirFd, name, pending);
    if (pending) {
        d->heldBytes += SwitchRun::BytesOf(*pending);
        d->held.push_back(State::Held{std::move(pending), shownPath});
        if (d->held.size() >= d->maxFiles || d->heldBytes >= d->maxBytes)
            d->Settle();
        return;
    }
    struct stat st {};
    const std::int64_t bytes =
        ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    d->Tell(shownPath, status, bytes);
}

void EntrySwitcher::Flush()
{
    d->Settle();
    d->Commit();
}

std::size_t EntrySwitcher::Held() const noexcept
{
    return d->held.size();
}

void EntrySwitcher::SetBatchLimits(std::size_t files, std::int64_t bytes) noexcept
{
    d->maxFiles = std::max<std::size_t>(files, 1);
    d->maxBytes = std::max<std::int64_t>(bytes, 1);
}

const std::vector<std::string>& EntrySwitcher::Notes() const noexcept
{
    return d->run.Notes();
}

} // namespace densora::platform
