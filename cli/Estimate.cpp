#include "cli/Estimate.h"

#include "cli/Commands.h"
#include "report/ProgressLine.h"
#include "report/RowBuilder.h"
#include "report/TextEscape.h"
#include "voxutils/VoxUtils.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

namespace densora::cli {

namespace {

using estimate::EstimateResult;
using estimate::EstimateRow;

int Usage(std::ostream& err, const std::string& message)
{
    err << "densora-cli: " << message << "\n"
        << "Try 'densora-cli estimate --help' for more information.\n";
    return kExitUsage;
}

} // namespace

int RunEstimate(const EstimateCommand& a, std::ostream& out, std::ostream& err, int stderrFd)
{
    if (a.algorithm && a.level && !estimate::ValidLevel(*a.algorithm, *a.level))
        return Usage(err, "level " + std::to_string(*a.level) + " is not one of " +
                              estimate::AlgorithmName(*a.algorithm) +
                              (*a.algorithm == estimate::Algorithm::Lzo ? "'s (it has none)" : "'s levels"));
    const std::string folder = IncludeTrailingChar(a.folder, '/');
    estimate::VolumeModel volume;
    if (!estimate::QueryVolumeModel(folder, volume)) {
        const int e = errno;
        err << "densora-cli: cannot open folder " << report::EscapeField(a.folder) << ": " << std::strerror(e) << "\n";
        return kExitUsage;
    }
    if (!volume.supported) {
        err << "densora-cli: cannot estimate " << report::EscapeField(a.folder) << ": the file system ("
            << (volume.fileSystem.empty() ? std::string("unknown") : volume.fileSystem)
            << ") has no file based compression\n";
        return kExitFailed;
    }
    // NTFS has one algorithm: a choice given there would be ignored, so it is
    // refused instead, as compress refuses it.
    if (volume.model == estimate::FsModel::Ntfs && (a.algorithm || a.level))
        return Usage(err, std::string(a.algorithm ? "--algorithm" : "--level") + " cannot be used for " +
                              report::EscapeField(a.folder) + ": it is on " + volume.fileSystem +
                              ", which compresses with LZNT1 only (no choice of algorithm or level)");
    estimate::EstimateOptions options = estimate::OptionsFor(volume, a.algorithm, a.level, a.full);
    options.threads = a.threads;
    if (a.level && !estimate::ValidLevel(options.algorithm, *a.level))
        return Usage(err, "level " + std::to_string(*a.level) + " is not one of " +
                              estimate::AlgorithmName(options.algorithm) + "'s levels");

    EstimateResult result;
    estimate::EstimateProgress progress;
    bool ok = false;
    int error = 0;
    report::ProgressLine line(stderrFd);
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::jthread worker([&] {
            ok = estimate::EstimateFolder(folder, {}, options, result, nullptr, &progress);
            error = errno;
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // The total to read is known once the children are listed; until
        // then the line says what was found, never a percent of nothing.
        bool planned = false;
        while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) {
            if (!line.Enabled())
                continue;
            const auto total = static_cast<std::int64_t>(progress.bytesToRead.load(std::memory_order_relaxed));
            const auto read = static_cast<std::int64_t>(progress.bytesRead.load(std::memory_order_relaxed));
            if (total == 0) {
                line.Show("Estimating " + a.folder + ": " +
                          std::to_string(progress.filesFound.load(std::memory_order_relaxed)) + " files found");
                continue;
            }
            if (!planned) {
                line.Restart(); // the time left counts from the reading, not the listing
                planned = true;
            }
            line.ShowWork("Estimating", read, total, a.folder);
        }
        line.Clear();
    }
    if (!ok) {
        err << "densora-cli: cannot open folder " << report::EscapeField(a.folder) << ": " << std::strerror(error)
            << "\n";
        return kExitUsage;
    }
    // Largest first, as the report lists its rows by default.
    std::stable_sort(result.rows.begin(), result.rows.end(),
                     [](const EstimateRow& x, const EstimateRow& y) { return x.size > y.size; });
    result.fileSystem = volume.fileSystem;
    result.supported = volume.supported;
    result.folder = folder;
    out << report::FormatEstimate(result, a.format, a.style);
    out.flush();
    if (!out) {
        err << "densora-cli: cannot write the output\n";
        return kExitFailed;
    }
    if (result.totalSkipped > 0) {
        err << "densora-cli: " << result.totalSkipped
            << " entries could not be read; the estimate counts them at today's size on disk\n";
        if (!a.readsEverything)
            err << "densora-cli: (" << report::kReadsAsUserNote << ")\n";
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace densora::cli
