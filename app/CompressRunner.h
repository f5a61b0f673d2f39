#pragma once
// TCompressRunner: runs one compress or decompress job on a worker thread of
// its own for the window. The window asks it for a progress snapshot on a
// timer, may cancel it, and hears of each named path as it is done and of
// the result through queued calls on its own thread; it never waits for the
// worker while it runs.
#include "compress/CompressJob.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TCompressRunner : public QObject {
    Q_OBJECT
public:
    explicit TCompressRunner(QObject* parent = nullptr);
    // A job still running is cancelled and its worker waited for here, at
    // its next safe point: only a window torn down without being closed
    // comes here with a job running (the close itself waits in the event
    // loop), and a process that ended now could leave a file half switched.
    ~TCompressRunner() override;
    TCompressRunner(const TCompressRunner&) = delete;
    TCompressRunner& operator=(const TCompressRunner&) = delete;

    // Starts the job on a new worker; false (nothing started) while another
    // runs or when no thread can be had (why then says so).
    bool Start(std::vector<std::string> paths, std::vector<std::int64_t> knownSizes,
               densora::compress::JobOptions options, std::string& why);
    // Stops the job at its next safe point; Finished still follows.
    void Cancel();

    [[nodiscard]] bool Running() const noexcept { return static_cast<bool>(run_); }
    [[nodiscard]] bool CancelRequested() const noexcept;
    // Where the job is; nothing when none runs. Its pathsDone counts the
    // named paths the job itself takes (links are not among them).
    [[nodiscard]] std::optional<densora::compress::JobProgress> Snapshot() const;
    // The index (among Paths()) of the path in hand: the first one the job
    // has not finished; Paths().size() when none is left.
    [[nodiscard]] std::size_t CurrentIndex() const;
    // The running (or last) job's paths and options, as given to Start.
    [[nodiscard]] const std::vector<std::string>& Paths() const noexcept { return paths_; }
    [[nodiscard]] const densora::compress::JobOptions& Options() const noexcept { return options_; }
    // Whether a named path of the running job is a symbolic link (known
    // before its first path is reported done).
    [[nodiscard]] bool IsLink(std::size_t index) const;
    // Seconds since the job started.
    [[nodiscard]] double Elapsed() const;

    // The worker's side, shared with it until it ends.
    struct Run;

Q_SIGNALS:
    // A named path is done and measured again (on the window's thread, in
    // the order the worker finished them, before Finished). Its index is
    // its place among Paths(), as are those of the result's outcomes.
    void PathDone(const densora::compress::PathOutcome& outcome);
    // The job has ended; Running() is false from here on. linkIndexes: the
    // named paths that are symbolic links: never handed to the job, so
    // neither followed nor a reason to stop the rows after them.
    void Finished(const densora::compress::JobResult& result, const std::vector<std::size_t>& linkIndexes);

private:
    void Deliver(const std::shared_ptr<Run>& run, densora::compress::PathOutcome outcome);
    void End(const std::shared_ptr<Run>& run);

    std::shared_ptr<Run> run_;
    std::vector<std::size_t> links_;
    std::vector<std::string> paths_;
    densora::compress::JobOptions options_;
};
