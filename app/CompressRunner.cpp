#include "app/CompressRunner.h"

#include <QMetaObject>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

struct TCompressRunner::Run {
    Run(std::vector<std::string> named, std::vector<std::int64_t> sizes, densora::compress::JobOptions jobOptions)
        : paths(std::move(named)), known(std::move(sizes)), options(std::move(jobOptions))
    {}
    // As named, and what the worker makes of them.
    const std::vector<std::string> paths;
    const std::vector<std::int64_t> known;
    const densora::compress::JobOptions options;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    // The job, made on the worker once the links are set aside; until then
    // a cancel is kept here and handed on.
    mutable std::mutex jobMutex;
    std::unique_ptr<densora::compress::CompressJob> job;
    std::vector<std::size_t> rowOfPath; // the job's path index -> the named one
    std::atomic<bool> cancel{false};

    // Written by the worker before it posts its end, read by the window after.
    densora::compress::JobResult result;
    std::vector<std::size_t> links;
    std::string error;
    // Only the teardown waits on these.
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;

    void Cancel()
    {
        cancel.store(true);
        std::lock_guard lock(jobMutex);
        if (job)
            job->Cancel();
    }
    [[nodiscard]] std::optional<densora::compress::JobProgress> Snapshot() const
    {
        std::lock_guard lock(jobMutex);
        if (!job) {
            densora::compress::JobProgress waiting;
            return waiting; // planning, nothing done yet
        }
        return job->Snapshot();
    }
    [[nodiscard]] std::size_t RowOf(std::size_t jobIndex) const
    {
        std::lock_guard lock(jobMutex);
        if (!job)
            return 0; // nothing done yet
        return jobIndex < rowOfPath.size() ? rowOfPath[jobIndex] : paths.size();
    }
    void Work(TCompressRunner* owner, const std::shared_ptr<Run>& self);
};

void TCompressRunner::Run::Work(TCompressRunner* owner, const std::shared_ptr<Run>& self)
{
    // Links are named to the user, never followed, and stop nothing; which
    // rows are links is asked here, off the window's thread.
    std::vector<std::string> jobPaths;
    std::vector<std::int64_t> jobKnown;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::lstat(paths[i].c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            links.push_back(i);
            continue;
        }
        rows.push_back(i);
        jobPaths.push_back(paths[i]);
        jobKnown.push_back(i < known.size() ? known[i] : -1);
    }
    QMetaObject::invokeMethod(
        owner,
        [owner, self, found = links] {
            if (self == owner->run_)
                owner->links_ = found;
        },
        Qt::QueuedConnection);
    try {
        auto made = std::make_unique<densora::compress::CompressJob>(std::move(jobPaths), options);
        made->SetKnownSizes(std::move(jobKnown));
        // The worker holds its run for as long as it can call this.
        std::weak_ptr<Run> weak = self;
        made->OnPathDone([owner, weak](const densora::compress::PathOutcome& done) {
            std::shared_ptr<Run> run = weak.lock();
            if (!run)
                return;
            densora::compress::PathOutcome outcome = done;
            outcome.index = run->RowOf(done.index);
            QMetaObject::invokeMethod(
                owner, [owner, run, outcome] { owner->Deliver(run, outcome); }, Qt::QueuedConnection);
        });
        densora::compress::CompressJob* running = nullptr;
        {
            std::lock_guard lock(jobMutex);
            rowOfPath = rows;
            job = std::move(made);
            running = job.get();
            if (cancel.load())
                job->Cancel();
        }
        result = running->Run();
        for (densora::compress::PathOutcome& outcome : result.paths)
            outcome.index = RowOf(outcome.index);
    } catch (const std::exception& e) {
        error = e.what();
    }
}

TCompressRunner::TCompressRunner(QObject* parent) : QObject(parent) {}

TCompressRunner::~TCompressRunner()
{
    if (!run_)
        return;
    run_->Cancel();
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
    auto run = std::make_shared<Run>(paths, std::move(knownSizes), options);
    try {
        std::thread([this, run] {
            run->Work(this, run);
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
        run_->Cancel();
}

bool TCompressRunner::CancelRequested() const noexcept
{
    return run_ && run_->cancel.load();
}

std::optional<densora::compress::JobProgress> TCompressRunner::Snapshot() const
{
    if (!run_)
        return std::nullopt;
    return run_->Snapshot();
}

std::size_t TCompressRunner::CurrentIndex() const
{
    if (!run_)
        return paths_.size();
    const std::optional<densora::compress::JobProgress> p = run_->Snapshot();
    return run_->RowOf(p ? p->pathsDone : 0);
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
        const std::size_t done = run->Snapshot()->pathsDone;
        const std::size_t taken = paths_.size() - run->links.size();
        run->result.notTried = taken > done ? taken - done : 0;
        run->result.result.Note("the run stopped early: " + run->error);
    }
    Q_EMIT Finished(run->result, run->links);
}
