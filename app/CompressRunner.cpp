#include "app/CompressRunner.h"

#include <QMetaObject>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

struct TCompressRunner::Run {
    Run(std::vector<std::string> paths, densora::compress::JobOptions options)
        : job(std::move(paths), std::move(options))
    {
    }
    densora::compress::CompressJob job;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Written by the worker before it posts its end, read by the window after.
    densora::compress::JobResult result;
    std::vector<std::size_t> links;
    std::string error;
    // Only the teardown waits on these.
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
};

TCompressRunner::TCompressRunner(QObject* parent) : QObject(parent)
{
}

TCompressRunner::~TCompressRunner()
{
    if (!run_)
        return;
    run_->job.Cancel();
    std::unique_lock lock(run_->m);
    run_->cv.wait(lock, [this] { return run_->ended; });
}

bool TCompressRunner::Start(std::vector<std::string> paths, std::vector<std::int64_t> knownSizes,
                            densora::compress::JobOptions options, std::string& why)
{
    if (run_) {
        why = "a compress or decompress is running already";
        return false;
    }
    auto run = std::make_shared<Run>(paths, options);
    run->job.SetKnownSizes(std::move(knownSizes));
    // The worker holds its run for as long as it can call this.
    std::weak_ptr<Run> weak = run;
    run->job.OnPathDone([this, weak](const densora::compress::PathOutcome& outcome) {
        std::shared_ptr<Run> self = weak.lock();
        QMetaObject::invokeMethod(
            this, [this, self, outcome] { Deliver(self, outcome); }, Qt::QueuedConnection);
    });
    try {
        std::thread([this, run, paths] {
            // Links are named to the user, never followed; which rows are
            // links is asked here, off the window's thread.
            for (std::size_t i = 0; i < paths.size(); ++i) {
                struct stat st {};
                if (::lstat(paths[i].c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    run->links.push_back(i);
            }
            QMetaObject::invokeMethod(
                this, [this, run, links = run->links] {
                    if (run == run_)
                        links_ = links;
                },
                Qt::QueuedConnection);
            try {
                run->result = run->job.Run();
            } catch (const std::exception& e) {
                run->error = e.what();
            }
            QMetaObject::invokeMethod(
                this, [this, run] { End(run); }, Qt::QueuedConnection);
            // Nothing of this object is touched after this point.
            {
                std::lock_guard lock(run->m);
                run->ended = true;
            }
            run->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        why = std::string("no worker thread could be started: ") + e.what();
        return false;
    }
    run_ = std::move(run);
    links_.clear();
    paths_ = std::move(paths);
    options_ = std::move(options);
    return true;
}

void TCompressRunner::Cancel()
{
    if (run_)
        run_->job.Cancel();
}

bool TCompressRunner::CancelRequested() const noexcept
{
    return run_ && run_->job.CancelRequested();
}

std::optional<densora::compress::JobProgress> TCompressRunner::Snapshot() const
{
    if (!run_)
        return std::nullopt;
    return run_->job.Snapshot();
}

bool TCompressRunner::IsLink(std::size_t index) const
{
    return std::find(links_.begin(), links_.end(), index) != links_.end();
}

double TCompressRunner::Elapsed() const
{
    if (!run_)
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - run_->start).count();
}

void TCompressRunner::Deliver(const std::shared_ptr<Run>& run, densora::compress::PathOutcome outcome)
{
    if (run && run == run_)
        Q_EMIT PathDone(outcome);
}

void TCompressRunner::End(const std::shared_ptr<Run>& run)
{
    if (run != run_)
        return;
    run_.reset();
    if (!run->error.empty()) {
        // What was done before the failure is in the rows already; the rest
        // is said to be untried.
        const std::size_t done = run->job.Snapshot().pathsDone;
        run->result.notTried = paths_.size() > done ? paths_.size() - done : 0;
        run->result.result.Note("the run stopped early: " + run->error);
    }
    Q_EMIT Finished(run->result, run->links);
}
