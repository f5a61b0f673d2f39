#pragma once
// One compress or decompress run over a list of paths, the same for the
// window and the command line: it walks each folder's tree with the scan's
// walker, switches every entry, measures each path again once it is done,
// and returns one result. While it runs, another thread may read a progress
// snapshot and ask it to stop; it stops at the next safe point (between
// files), never leaving a file half rewritten.
#include "platform/CompressionResult.h"
#include "scan/MeasureOptions.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace densora::compress {

struct JobOptions final {
    // Direction, algorithm, level, shared data, force.
    platform::CompressionOptions switching;
    // Entries whose name matches one of these globs (fnmatch, at every
    // depth) are left as they are and counted in the result's passedOver.
    std::vector<std::string> exclude;
    // Folders on another file system than the path named are left as they
    // are and counted in passedOver.
    bool oneFileSystem = false;
    // A named path that is a file and is refused stops the run: the paths
    // after it are not tried (the window's rule; the command line goes on).
    bool stopAtRefusedFile = false;
    // How the new sizes on disk are measured.
    TMeasureOptions measure;
    // False: a named folder changes its own setting and its direct files
    // only; its subfolders keep theirs (and are not counted anywhere).
    bool subfolders = true;
    // False: the named paths are not measured again (the outcomes' sizes
    // stay 0), for a caller that only wants them switched.
    bool measureAfter = true;
};

// What a named path is now, measured again once its switch is done.
struct PathOutcome final {
    std::size_t index = 0; // its place in the list of paths
    std::string path;      // as named (exact bytes)
    bool isFolder = false;
    // False: it could not be measured again (vanished, unreadable); then the
    // sizes are 0 and the result holds why.
    bool measured = false;
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    // Did anything under it fail to switch?
    bool refused = false;
    // Its own switch was refused (a folder's setting, a file, a link): then
    // nothing under it was touched, and result.refusals says why.
    bool ownRefused = false;
    // Why it was refused itself, or could not be measured again ("" otherwise).
    std::string reason;
    // False when a cancel stopped the run inside it: what was switched stays
    // switched, the rest is as it was.
    bool finished = true;
};

// Read by another thread at any time; every figure grows monotonically.
struct JobProgress final {
    bool planning = true; // the first pass that counts what is to be done
    std::int64_t bytesPlanned = 0;
    std::int64_t bytesDone = 0;
    std::int64_t filesPlanned = 0;
    std::int64_t filesDone = 0;
    std::int64_t refused = 0;
    std::size_t pathsDone = 0; // the named paths done: the next one is paths[pathsDone]
    // The named path being worked on, or the folder inside it being switched
    // (updated a few times a second).
    std::string currentPath;
};

struct JobResult final {
    platform::CompressionResult result;
    std::vector<PathOutcome> paths; // the named paths that were tried, in order
    bool cancelled = false;
    // Named paths never tried (after a cancel or a stop at a refused file),
    // and the path the run stopped at ("" when it did not stop early).
    std::size_t notTried = 0;
    std::string stoppedAt;
    // Named paths that could not be opened at all (also in result.refusals).
    std::size_t unopened = 0;
    // Folders that could not be entered or read to the end (too many open
    // files, no permission): what is in them was not visited. Each one is
    // also in result.refusals, with why.
    std::int64_t foldersNotVisited = 0;
};

class CompressJob final {
public:
    // Called on the job's thread as each named path is done, before the next
    // one starts.
    using PathDone = std::function<void(const PathOutcome&)>;

    CompressJob(std::vector<std::string> paths, JobOptions options);
    ~CompressJob();
    CompressJob(const CompressJob&) = delete;
    CompressJob& operator=(const CompressJob&) = delete;

    // Sizes already known (the window's rows), by path index, so the first
    // pass need not count those again; -1 for unknown. Before Run.
    void SetKnownSizes(std::vector<std::int64_t> bytes);
    void OnPathDone(PathDone callback);

    // Runs the whole job on the calling thread (a worker's) and returns its result.
    JobResult Run();

    // Any thread: stop at the next safe point.
    void Cancel() noexcept;
    [[nodiscard]] bool CancelRequested() const noexcept;

    // Any thread: a copy of where the job is; never blocks on the worker
    // for longer than a copy.
    [[nodiscard]] JobProgress Snapshot() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace densora::compress
