#include "compress/CompressJob.h"

#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "platform/XdgBase.h"
#include "scan/ScanThread.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace densora::compress {

struct CompressJob::State {
    std::vector<std::string> paths;
    JobOptions options;
    std::vector<std::int64_t> known;
    PathDone pathDone;
    std::atomic<bool> cancel{false};
    mutable std::mutex m;
    JobProgress progress;
};

CompressJob::CompressJob(std::vector<std::string> paths, JobOptions options)
    : d(std::make_unique<State>())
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
    std::lock_guard lock(d->m);
    return d->progress;
}

// A first, simple form of the job: each named path in turn, switched by the
// tree switch, then measured again.
JobResult CompressJob::Run()
{
    JobResult out;
    const platform::CompressionOptions& options = d->options.switching;
    {
        std::lock_guard lock(d->m);
        d->progress.planning = false;
    }
    for (std::size_t i = 0; i < d->paths.size(); ++i) {
        if (CancelRequested()) {
            out.cancelled = true;
            out.notTried = d->paths.size() - i;
            out.stoppedAt = d->paths[i];
            break;
        }
        const std::string& path = d->paths[i];
        {
            std::lock_guard lock(d->m);
            d->progress.currentPath = path;
        }
        PathOutcome done;
        done.index = i;
        done.path = path;
        const std::string entry = platform::StripTrailingSlashes(path);
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) {
            out.result.Refuse(path, platform::CompressionStatus::NotFound);
            ++out.unopened;
            done.refused = true;
        } else if (S_ISLNK(st.st_mode)) {
            ++out.result.passedOver;
        } else if (S_ISDIR(st.st_mode)) {
            done.isFolder = true;
            const std::size_t before = out.result.Refused();
            const platform::CompressionStatus own = platform::SetEntryCompression(entry, options);
            if (own != platform::CompressionStatus::Done) {
                out.result.Refuse(path, own);
            } else {
                TScan::GetFolderSize(entry + "/", done.size, done.onDisk, options.decompress ? -1 : 1, nullptr,
                                     options, out.result, d->options.measure);
                done.measured = true;
            }
            done.refused = out.result.Refused() != before;
        } else {
            const platform::CompressionStatus own = platform::SetEntryCompression(entry, options);
            if (own == platform::CompressionStatus::AlreadyCompressed) {
                ++out.result.alreadyCompressed;
            } else if (own != platform::CompressionStatus::Done) {
                out.result.Refuse(path, own);
                done.refused = true;
            } else {
                ++out.result.switched;
            }
            done.measured = platform::MeasureFile(entry, done.size, done.onDisk, d->options.measure.ProbePath);
            if (!done.measured && !done.refused) {
                out.result.Refuse(path, platform::CompressionStatus::NotFound);
                done.refused = true;
            }
            if (done.refused && d->options.stopAtRefusedFile) {
                out.paths.push_back(done);
                if (d->pathDone)
                    d->pathDone(done);
                out.notTried = d->paths.size() - i - 1;
                out.stoppedAt = path;
                break;
            }
        }
        {
            std::lock_guard lock(d->m);
            ++d->progress.pathsDone;
            d->progress.refused = static_cast<std::int64_t>(out.result.Refused());
        }
        out.paths.push_back(done);
        if (d->pathDone)
            d->pathDone(done);
    }
    return out;
}

} // namespace densora::compress
