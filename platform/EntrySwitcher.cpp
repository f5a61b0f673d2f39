#include "platform/EntrySwitcher.h"

#include "platform/Compression.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace densora::platform {

namespace {

// A batch holds a descriptor per file: well below the usual limit of 1024,
// beside what the caller's walk keeps open.
constexpr std::size_t kDefaultHeldFiles = 256;
// And at most this much data waiting for its writeback at once.
constexpr std::int64_t kDefaultHeldBytes = std::int64_t{256} << 20;
// Threads that rewrite files of a batch side by side. For small files the
// kernel compresses in the thread that asks, and setting each file's
// property is a transaction of its own: one thread spends most of its time
// waiting on that, a few keep the disk and the processors busy.
constexpr unsigned kMostWorkers = 3;

} // namespace

struct EntrySwitcher::State {
    // One file of the batch, from its start to its outcome.
    struct Held {
        std::string shownPath;
        std::int64_t bytes = 0;
        SwitchRun::PreparedFile prepared; // to be started by a worker
        SwitchRun::PendingFile pending;   // started, to be finished
        CompressionStatus status = CompressionStatus::Done;
        bool started = false;             // status (and pending) are final for the start
        std::vector<std::string> aliases; // other names of the same file met in the batch
    };

    State(const CompressionOptions& options, Outcome out) : run(options), outcome(std::move(out)) {}

    SwitchRun run;
    Outcome outcome;
    std::vector<std::unique_ptr<Held>> held; // in the order switched
    // The held files with more than one name, by (device, inode).
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, Held*>> linked;
    std::size_t aliases = 0; // names waiting on another name's outcome
    std::int64_t heldBytes = 0;
    std::size_t maxFiles = kDefaultHeldFiles;
    std::int64_t maxBytes = kDefaultHeldBytes;

    // The workers and what they share with the caller.
    std::mutex m;
    std::condition_variable work;  // a file to start, or stop
    std::condition_variable ready; // a file started
    std::deque<Held*> todo;
    std::size_t running = 0;
    bool stop = false;
    std::vector<std::thread> workers;

    // A descriptor on each file system written to since the last commit.
    std::vector<std::pair<std::uint64_t, UniqueFd>> devices;

    void Tell(const std::string& shownPath, CompressionStatus status, std::int64_t bytes) const
    {
        if (outcome)
            outcome(shownPath, status, bytes);
    }

    void Work()
    {
        std::unique_lock lock(m);
        for (;;) {
            work.wait(lock, [&] { return stop || !todo.empty(); });
            if (todo.empty())
                return; // stop, and nothing left
            Held* h = todo.front();
            todo.pop_front();
            ++running;
            lock.unlock();
            SwitchRun::PendingFile pending;
            CompressionStatus status = CompressionStatus::Failed;
            try {
                status = run.StartPrepared(*h->prepared, pending);
            } catch (const std::exception& e) {
                run.Note(std::string("a file could not be switched: ") + e.what());
            }
            h->prepared.reset();
            lock.lock();
            h->pending = std::move(pending);
            h->status = status;
            h->started = true;
            --running;
            ready.notify_all();
        }
    }

    void Enqueue(Held* h)
    {
        std::size_t waiting = 0;
        {
            // The workers change todo and running under the lock: read them under it too.
            const std::lock_guard lock(m);
            todo.push_back(h);
            waiting = todo.size() + running;
        }
        // A thread more while there is more to do than threads, up to the bound.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        if (workers.size() < waiting && workers.size() < std::min(kMostWorkers, cores))
            workers.emplace_back([this] { Work(); });
        work.notify_one();
    }

    // Every file of the batch is started; then each one is checked (the
    // map read waits for its data under way, FIEMAP_FLAG_SYNC: by then
    // the writeback of the whole batch has been running side by side) and
    // retried where it must be, and told. No fsync or commit per file: what
    // was switched is made durable once, at Flush.
    void Settle()
    {
        {
            std::unique_lock lock(m);
            ready.wait(lock, [&] { return todo.empty() && running == 0; });
        }
        std::vector<std::unique_ptr<Held>> batch = std::move(held);
        held.clear();
        linked.clear();
        aliases = 0;
        heldBytes = 0;
        for (auto& h : batch) {
            if (h->pending) {
                const std::uint64_t dev = SwitchRun::DeviceOf(*h->pending);
                if (std::none_of(devices.begin(), devices.end(), [&](const auto& known) { return known.first == dev; }))
                    devices.emplace_back(dev, UniqueFd(::fcntl(SwitchRun::FdOf(*h->pending), F_DUPFD_CLOEXEC, 0)));
                h->status = run.Finish(*h->pending, true);
                h->pending.reset(); // closed (and its lease given up) before anyone is told
            }
            Tell(h->shownPath, h->status, h->bytes);
            // Its other names: a compress that has just rewritten the data
            // finds it in the asked algorithm by then, as it would have
            // switching them one after the other.
            const CompressionStatus again =
                h->status == CompressionStatus::Done && !run.Forced() && !run.Decompressing()
                    ? CompressionStatus::AlreadyCompressed
                    : h->status;
            for (const std::string& alias : h->aliases)
                Tell(alias, again, h->bytes);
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

    void StopWorkers()
    {
        {
            const std::lock_guard lock(m);
            stop = true;
        }
        work.notify_all();
        for (std::thread& t : workers)
            t.join();
        workers.clear();
    }
};

EntrySwitcher::EntrySwitcher(const CompressionOptions& options, Outcome outcome)
    : d(std::make_unique<State>(options, std::move(outcome)))
{}

// Whatever is still held is settled: its outcome must arrive.
EntrySwitcher::~EntrySwitcher()
{
    Flush();
    d->StopWorkers();
}

void EntrySwitcher::Switch(int dirFd, const char* name, const std::string& shownPath)
{
    struct stat st {};
    const bool looked = ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Another name of a file held in the batch (our own descriptor would
    // keep the write lease from it): it is the same data, so it comes out as
    // the first name does.
    const bool linked = looked && S_ISREG(st.st_mode) && st.st_nlink > 1;
    const std::pair<std::uint64_t, std::uint64_t> inode{st.st_dev, st.st_ino};
    if (linked) {
        const auto same =
            std::find_if(d->linked.begin(), d->linked.end(), [&](const auto& l) { return l.first == inode; });
        if (same != d->linked.end()) {
            same->second->aliases.push_back(shownPath);
            ++d->aliases;
            if (d->held.size() + d->aliases >= d->maxFiles)
                d->Settle();
            return;
        }
    }
    SwitchRun::PendingFile pending;
    SwitchRun::PreparedFile prepared;
    const CompressionStatus status = d->run.Prepare(dirFd, name, pending, prepared);
    if (prepared || pending) {
        auto h = std::make_unique<State::Held>();
        h->shownPath = shownPath;
        h->bytes = prepared ? SwitchRun::BytesOf(*prepared) : SwitchRun::BytesOf(*pending);
        d->heldBytes += h->bytes;
        State::Held* raw = h.get();
        if (prepared) {
            h->prepared = std::move(prepared);
        } else {
            h->pending = std::move(pending);
            h->status = status;
            h->started = true;
        }
        d->held.push_back(std::move(h));
        if (linked)
            d->linked.emplace_back(inode, raw);
        if (raw->prepared)
            d->Enqueue(raw);
        if (d->held.size() + d->aliases >= d->maxFiles || d->heldBytes >= d->maxBytes)
            d->Settle();
        return;
    }
    d->Tell(shownPath, status, looked && S_ISREG(st.st_mode) ? st.st_size : 0);
}

void EntrySwitcher::Flush()
{
    d->Settle();
    d->Commit();
}

std::size_t EntrySwitcher::Held() const noexcept
{
    return d->held.size() + d->aliases;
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
