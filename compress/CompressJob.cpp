#include "compress/CompressJob.h"

#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "platform/XdgBase.h"
#include "scan/ScanThread.h"
#include "scan/TreeSwitch.h"
#include "scan/TreeWalker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace densora::compress {

namespace {

using platform::CompressionStatus;

// Raises a counter to at least value; never lowers it.
void RaiseTo(std::atomic<std::int64_t>& counter, std::int64_t value) noexcept
{
    std::int64_t now = counter.load(std::memory_order_relaxed);
    while (now < value && !counter.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
    }
}

// The first pass: what the switch will meet, by the same walk and rules
// (exclude globs, one file system, staging folders), without touching it.
class PlanVisitor final : public scan::WalkVisitor {
public:
    PlanVisitor(std::atomic<std::int64_t>& bytes, std::atomic<std::int64_t>& files, const std::atomic<bool>& cancel,
                bool subfolders)
        : bytes_(bytes), files_(files), cancel_(cancel), subfolders_(subfolders)
    {}
    bool EnterFolder(int, const char*, int) override
    {
        const bool enter = subfolders_ || !entered_;
        entered_ = true;
        return enter;
    }
    bool Entry(int, dev_t, const char*, const struct stat& st) override
    {
        if (!S_ISREG(st.st_mode))
            return true;
        bytes_.fetch_add(st.st_size, std::memory_order_relaxed);
        files_.fetch_add(1, std::memory_order_relaxed);
        plannedBytes += st.st_size;
        ++plannedFiles;
        return !cancel_.load(std::memory_order_relaxed);
    }
    // The switch's own walk meets the same folder and reports it, with why.
    void Unreadable(const std::string&, int, bool) override {}

    std::int64_t plannedBytes = 0;
    std::int64_t plannedFiles = 0;

private:
    std::atomic<std::int64_t>& bytes_;
    std::atomic<std::int64_t>& files_;
    const std::atomic<bool>& cancel_;
    bool subfolders_;
    bool entered_ = false;
};

} // namespace

struct CompressJob::State {
    std::vector<std::string> paths;
    JobOptions options;
    std::vector<std::int64_t> known;
    PathDone pathDone;
    std::atomic<bool> cancel{false};
    // The progress, each figure on its own so that a reader never waits for
    // the worker; only the current path needs the lock, for a copy.
    std::atomic<bool> planning{true};
    std::atomic<std::int64_t> bytesPlanned{0};
    std::atomic<std::int64_t> bytesDone{0};
    std::atomic<std::int64_t> filesPlanned{0};
    std::atomic<std::int64_t> filesDone{0};
    std::atomic<std::int64_t> refused{0};
    std::atomic<std::size_t> pathsDone{0};
    mutable std::mutex pathMutex;
    std::string currentPath;

    void SetCurrent(const std::string& path)
    {
        std::lock_guard lock(pathMutex);
        currentPath = path;
    }
    [[nodiscard]] scan::WalkOptions Walk(std::atomic<std::int64_t>* passedOver) const
    {
        scan::WalkOptions walk;
        walk.maxOpenFolders = scan::OpenFolderBudget(1);
        walk.oneFileSystem = options.oneFileSystem;
        walk.exclude = options.exclude.empty() ? nullptr : &options.exclude;
        walk.passedOver = passedOver;
        walk.abandon = &cancel;
        return walk;
    }
};

CompressJob::CompressJob(std::vector<std::string> paths, JobOptions options) : d(std::make_unique<State>())
{
    d->paths = std::move(paths);
    d->options = std::move(options);
}

CompressJob::~CompressJob() = default;

void CompressJob::SetKnownSizes(std::vector<std::int64_t> bytes)
{
    d->known = std::move(bytes);
}

void CompressJob::OnPathDone(PathDone callback)
{
    d->pathDone = std::move(callback);
}

void CompressJob::Cancel() noexcept
{
    d->cancel.store(true, std::memory_order_relaxed);
}

bool CompressJob::CancelRequested() const noexcept
{
    return d->cancel.load(std::memory_order_relaxed);
}

JobProgress CompressJob::Snapshot() const
{
    JobProgress p;
    p.planning = d->planning.load(std::memory_order_acquire);
    // Done first: planned, read after, is never below it.
    p.bytesDone = d->bytesDone.load(std::memory_order_relaxed);
    p.filesDone = d->filesDone.load(std::memory_order_relaxed);
    p.bytesPlanned = std::max(p.bytesDone, d->bytesPlanned.load(std::memory_order_relaxed));
    p.filesPlanned = std::max(p.filesDone, d->filesPlanned.load(std::memory_order_relaxed));
    p.refused = d->refused.load(std::memory_order_relaxed);
    p.pathsDone = d->pathsDone.load(std::memory_order_relaxed);
    std::lock_guard lock(d->pathMutex);
    p.currentPath = d->currentPath;
    return p;
}

JobResult CompressJob::Run()
{
    JobResult out;
    State& s = *d;
    const std::size_t n = s.paths.size();
    std::atomic<std::int64_t> passedOver{0};

    // First pass: what there is to do, path by path, so that the progress
    // has its totals before the first file is switched.
    std::vector<std::int64_t> planBytes(n, 0);
    std::vector<std::int64_t> planFiles(n, 0);
    {
        std::atomic<std::int64_t> planPassed{0}; // counted by the switch walk
        scan::TreeWalker walker;
        for (std::size_t i = 0; i < n && !CancelRequested(); ++i) {
            if (i < s.known.size() && s.known[i] >= 0) {
                planBytes[i] = s.known[i];
                s.bytesPlanned.fetch_add(s.known[i], std::memory_order_relaxed);
                continue;
            }
            const std::string entry = platform::StripTrailingSlashes(s.paths[i]);
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0)
                continue;
            if (!S_ISDIR(st.st_mode)) {
                if (S_ISREG(st.st_mode)) {
                    planBytes[i] = st.st_size;
                    planFiles[i] = 1;
                    s.bytesPlanned.fetch_add(st.st_size, std::memory_order_relaxed);
                    s.filesPlanned.fetch_add(1, std::memory_order_relaxed);
                }
                continue;
            }
            s.SetCurrent(s.paths[i]);
            scan::WalkOptions walk = s.Walk(&planPassed);
            walk.device = st.st_dev;
            walker.SetOptions(walk);
            PlanVisitor plan(s.bytesPlanned, s.filesPlanned, s.cancel, s.options.subfolders);
            walker.Walk(AT_FDCWD, entry.c_str(), entry, plan);
            planBytes[i] = plan.plannedBytes;
            planFiles[i] = plan.plannedFiles;
        }
    }
    s.planning.store(false, std::memory_order_release);

    scan::TreeSwitch tree(s.options.switching, s.Walk(&passedOver), out.result, &s.cancel,
                          [&s](const std::string&, CompressionStatus status, std::int64_t bytes, bool folder) {
                              if (!folder) {
                                  RaiseTo(s.bytesPlanned,
                                          s.bytesDone.fetch_add(bytes, std::memory_order_relaxed) + bytes);
                                  RaiseTo(s.filesPlanned, s.filesDone.fetch_add(1, std::memory_order_relaxed) + 1);
                              }
                              if (status != CompressionStatus::Done && status != CompressionStatus::AlreadyCompressed)
                                  s.refused.fetch_add(1, std::memory_order_relaxed);
                          });
    tree.SetSubfolders(s.options.subfolders);
    // The folder being switched, for the progress: at most a few times a
    // second, so that a reader never holds up a walk of many small folders.
    auto shown = std::chrono::steady_clock::now();
    tree.OnFolder([&s, &shown](const std::string& folder) {
        const auto now = std::chrono::steady_clock::now();
        if (now - shown < std::chrono::milliseconds(100))
            return;
        shown = now;
        s.SetCurrent(folder);
    });

    std::int64_t bytesThrough = 0;
    std::int64_t filesThrough = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& path = s.paths[i];
        if (CancelRequested()) {
            out.cancelled = true;
            out.notTried = n - i;
            out.stoppedAt = path;
            break;
        }
        s.SetCurrent(path);
        const std::string entry = platform::StripTrailingSlashes(path);
        PathOutcome done;
        done.index = i;
        done.path = path;
        const std::size_t before = out.result.Refused();
        struct stat st {};
        const bool found = ::lstat(entry.c_str(), &st) == 0;
        done.isFolder = found && S_ISDIR(st.st_mode);
        if (!tree.SwitchPath(path))
            ++out.unopened;
        // The writeback of what was switched is awaited before the path is
        // measured again: its new size on disk is then the final one.
        tree.Flush();
        for (std::size_t k = before; k < out.result.refusals.size(); ++k)
            if (out.result.refusals[k].path == entry) {
                done.ownRefused = true;
                done.reason = out.result.refusals[k].reason;
            }
        done.finished = !tree.CutShort();

        // Measured as the report measures it: the whole tree as it is now,
        // what was left out on request included.
        if (s.options.measureAfter && done.isFolder && !done.ownRefused) {
            TScan::GetFolderSize(entry == "/" ? entry : entry + "/", done.size, done.onDisk, 0, nullptr, {}, out.result,
                                 s.options.measure);
            done.measured = true;
        } else if (s.options.measureAfter && found && S_ISREG(st.st_mode)) {
            done.measured = platform::MeasureFile(entry, done.size, done.onDisk, s.options.measure.ProbePath);
            if (!done.measured) {
                const int e = errno;
                done.reason = std::string("vanished after the change: ") + std::strerror(e);
                out.result.refusals.push_back(
                    platform::CompressionRefusal{entry, done.reason, CompressionStatus::NotFound});
                s.refused.fetch_add(1, std::memory_order_relaxed);
            }
        }
        done.refused = out.result.Refused() != before;
        // Folders that could not be read are refusals too, without an outcome.
        RaiseTo(s.refused, static_cast<std::int64_t>(out.result.Refused()));

        // A path done in full counts in full, whatever it held beyond the
        // plan (a refused folder's contents, files gone since).
        bytesThrough += planBytes[i];
        filesThrough += planFiles[i];
        if (done.finished) {
            RaiseTo(s.bytesDone, std::min(bytesThrough, s.bytesPlanned.load(std::memory_order_relaxed)));
            RaiseTo(s.filesDone, std::min(filesThrough, s.filesPlanned.load(std::memory_order_relaxed)));
        }
        s.pathsDone.fetch_add(1, std::memory_order_relaxed);
        out.paths.push_back(done);
        if (s.pathDone)
            s.pathDone(done);
        if (!done.finished) {
            out.cancelled = true;
            out.notTried = n - i - 1;
            out.stoppedAt = path;
            break;
        }
        if (s.options.stopAtRefusedFile && !done.isFolder && done.refused && i + 1 < n) {
            out.notTried = n - i - 1;
            out.stoppedAt = path;
            break;
        }
    }
    out.result.passedOver += passedOver.load(std::memory_order_relaxed);
    out.foldersNotVisited = tree.FoldersNotVisited();
    for (const std::string& note : tree.Notes())
        out.result.Note(note);
    return out;
}

} // namespace densora::compress
