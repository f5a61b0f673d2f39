#include "cli/CompressCommand.h"

#include "cli/Commands.h"
#include "cli/Output.h"
#include "compress/CompressJob.h"
#include "platform/AltSignalStack.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"
#include "report/CompressReport.h"
#include "report/ProgressLine.h"
#include "report/TextEscape.h"
#include "scan/ScanThread.h"
#include "voxutils/VoxUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

namespace densora::cli {

using report::EscapeField;
using report::ProgressLine;
using report::ReportFormat;

namespace {

using platform::CompressionRefusal;
using platform::CompressionResult;
using platform::CompressionStatus;

// The reason for a path the user named, with what only the command line can add.
std::string NamedPathReason(const std::string& path, const std::string& reason)
{
    struct stat st {};
    const std::string entry = platform::StripTrailingSlashes(path);
    if (reason == platform::CompressionStatusReason(CompressionStatus::NotRegular) &&
        ::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "a symbolic link, which is never followed";
    return reason;
}

// Goes to err, so out carries only the size rows. With 14 refusals and no --verbose, 10 are listed
// and the last line says 4 more. Relies on Refused() being no larger than the refusals list it
// indexes.
void PrintRefusals(const CompressionResult& result, bool verbose, std::ostream& err)
{
    const std::size_t n = result.Refused();
    err << "densora-cli: " << n << (n == 1 ? " entry" : " entries") << " refused:\n";
    const std::size_t shown = verbose ? n : std::min(n, kRefusalsShown);
    for (std::size_t i = 0; i < shown; ++i)
        err << "  " << EscapeField(result.refusals[i].path) << ": " << result.refusals[i].reason << "\n";
    if (shown < n)
        err << "  ... and " << (n - shown) << " more (--verbose lists them all)\n";
}

// Runs the job on a thread of its own while this one follows it on the
// terminal line and prints each path as it is done. SIGINT and SIGTERM are
// taken as a request to stop at the next safe point: they are blocked for the
// run and read here from a signal descriptor, so no handler and no
// process-wide flag is needed.
compress::JobResult RunJob(compress::CompressJob& job, bool decompress, ProgressLine& progress,
                           const std::function<void(const compress::PathOutcome&)>& print)
{
    std::mutex m;
    std::vector<compress::PathOutcome> ready;
    std::atomic<bool> finished{false};
    // Written by the job's thread whenever there is something to print or it is done.
    const platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const auto poke = [&] {
        const std::uint64_t one = 1;
        if (wake && ::write(wake.get(), &one, sizeof one) < 0 && errno != EAGAIN)
            return; // the loop below looks again within its tick all the same
    };
    job.OnPathDone([&](const compress::PathOutcome& done) {
        {
            std::lock_guard lock(m);
            ready.push_back(done);
        }
        poke();
    });
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &stops, &before) == 0;
    const platform::UniqueFd signals(masked ? ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK) : -1);
    compress::JobResult result;
    std::thread worker([&] {
        const platform::AltSignalStack altStack;
        result = job.Run();
        finished.store(true, std::memory_order_release);
        poke();
    });
    const auto flush = [&] {
        std::vector<compress::PathOutcome> now;
        {
            std::lock_guard lock(m);
            now.swap(ready);
        }
        if (!now.empty())
            progress.Clear();
        for (const compress::PathOutcome& done : now)
            print(done);
    };
    bool counted = false;
    while (!finished.load(std::memory_order_acquire)) {
        struct pollfd fds[2] = {{wake.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        // The terminal line is redrawn four times a second; without one the
        // wait lasts until something happens.
        if (::poll(fds, 2, progress.Enabled() ? 250 : 1000) > 0) {
            std::uint64_t count = 0;
            if ((fds[0].revents & POLLIN) && ::read(wake.get(), &count, sizeof count) < 0 && errno != EAGAIN)
                break; // cannot happen with an eventfd; the join below still waits for the job
            struct signalfd_siginfo info {};
            if ((fds[1].revents & POLLIN) && ::read(signals.get(), &info, sizeof info) == sizeof info)
                job.Cancel();
        }
        flush();
        const compress::JobProgress now = job.Snapshot();
        if (now.planning) {
            progress.ShowWork("Counting", now.bytesPlanned, 0, now.currentPath);
            continue;
        }
        if (!counted) {
            counted = true;
            progress.Restart(); // the time left is the switching's, not the counting's
        }
        progress.ShowWork(decompress ? "Decompressing" : "Compressing", now.bytesDone, now.bytesPlanned,
                          now.currentPath);
    }
    worker.join();
    flush();
    if (masked) {
        // A stop asked for at the very end was taken as one: none is left
        // pending to end the process once the signals are let through again.
        struct signalfd_siginfo info {};
        while (signals && ::read(signals.get(), &info, sizeof info) == sizeof info) {
        }
        // Only an invalid first argument is refused, and this one was taken a moment ago.
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return result;
}

} // namespace

int RunCompressCommand(const CompressCommand& command, std::ostream& out, std::ostream& err, int stderrFd)
{
    const char* verb = command.decompress ? "decompress " : "compress ";
    ProgressLine progress(stderrFd);
    bool unopened = false;

    // Paths that cannot be opened are said at once and left out of the job.
    std::vector<std::string> paths;
    for (const std::string& path : command.paths) {
        struct stat st {};
        const std::string entry = platform::StripTrailingSlashes(path);
        if (::lstat(entry.c_str(), &st) != 0) {
            const int e = errno;
            err << "densora-cli: cannot open " << EscapeField(path) << ": " << std::strerror(e) << "\n";
            unopened = true;
            continue;
        }
        if (S_ISDIR(st.st_mode) && !platform::OpenDirectory(AT_FDCWD, entry.c_str())) {
            const int e = errno;
            err << "densora-cli: cannot open folder " << EscapeField(path) << ": " << std::strerror(e) << "\n";
            unopened = true;
            continue;
        }
        paths.push_back(path);
    }

    compress::JobOptions options;
    options.switching.decompress = command.decompress;
    options.switching.includeShared = command.includeShared;
    options.switching.algorithm = command.algorithm;
    options.switching.level = command.level;
    options.switching.force = command.force;
    options.exclude = command.exclude;
    options.oneFileSystem = command.oneFileSystem;
    options.measure = command.measure;
    compress::CompressJob job(paths, options);

    std::vector<report::SwitchedPath> done;
    // Refusals of the named paths themselves, said as each one is done; the
    // reason a link gets is the command line's own.
    std::vector<std::pair<std::string, std::string>> ownReasons;
    compress::JobResult result;
    const auto print = [&](const compress::PathOutcome& row) {
        const std::string entry = platform::StripTrailingSlashes(row.path);
        if (row.ownRefused) {
            const std::string reason = NamedPathReason(row.path, row.reason);
            if (reason != row.reason)
                ownReasons.emplace_back(entry, reason);
            err << "densora-cli: cannot " << verb << EscapeField(row.path) << ": " << reason << "\n";
            return;
        }
        if (!row.measured) {
            if (!row.reason.empty())
                err << "densora-cli: " << EscapeField(row.path) << " " << row.reason << "\n";
            return;
        }
        done.push_back(report::SwitchedPath{row.path, row.size, row.onDisk});
        if (command.format != ReportFormat::Json)
            out << report::SwitchedPathLine(done.back());
    };
    result = RunJob(job, command.decompress, progress, print);
    progress.Clear();
    CompressionResult& all = result.result;
    for (CompressionRefusal& r : all.refusals)
        for (const auto& [path, reason] : ownReasons)
            if (r.path == path)
                r.reason = reason;
    if (command.format == ReportFormat::Json) {
        out << report::FormatCompressJson(command.decompress, done, result);
    } else {
        for (const std::string& note : all.notes)
            err << "densora-cli: " << note << "\n";
        if (all.alreadyCompressed > 0)
            err << "densora-cli: " << all.alreadyCompressed
                << (all.alreadyCompressed == 1 ? " file was" : " files were")
                << " already compressed with that algorithm and left as they are (--force rewrites them)\n";
        if ((!command.exclude.empty() || command.oneFileSystem) && all.passedOver > 0)
            err << "densora-cli: " << all.passedOver << (all.passedOver == 1 ? " entry" : " entries")
                << " passed over (left out on request, or holding no data of their own)\n";
        if (result.foldersNotVisited > 0)
            err << "densora-cli: " << result.foldersNotVisited
                << (result.foldersNotVisited == 1 ? " folder was" : " folders were")
                << " not visited (the refusals below say why)\n";
        if (!all.Ok())
            PrintRefusals(all, command.verbose, err);
    }
    // A run that ended early says where, and what it never tried.
    if (result.cancelled || !result.stoppedAt.empty()) {
        err << "densora-cli: " << (result.cancelled ? "stopped on request at " : "stopped at ")
            << EscapeField(result.stoppedAt) << ": " << result.notTried
            << (result.notTried == 1 ? " named path" : " named paths") << " not tried";
        if (!result.paths.empty() && !result.paths.back().finished)
            err << "; what was switched in it stays switched, the rest is as it was";
        err << "\n";
    }
    if (!Delivered(out, err))
        return kExitFailed;
    if (unopened || result.unopened > 0)
        return kExitUsage;
    return all.Ok() && !result.cancelled && result.stoppedAt.empty() ? kExitOk : kExitFailed;
}

} // namespace densora::cli
