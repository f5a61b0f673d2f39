#include "cli/CompressCommand.h"

#include "cli/Commands.h"
#include "cli/Output.h"
#include "cli/ProgressLine.h"
#include "cli/TextEscape.h"
#include "platform/AltSignalStack.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/XdgBase.h"
#include "scan/RowBuilder.h"
#include "scan/ScanThread.h"
#include "voxutils/text/SizeText.h"
#include "voxutils/VoxUtils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

namespace densora::cli {

namespace {

using platform::CompressionOptions;
using platform::CompressionResult;
using platform::CompressionStatus;

struct Switched {
    std::string path;
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
};

// Measures a folder tree while switching its compression, on a thread of its
// own so that the terminal line can follow it.
void SwitchFolder(const std::string& folder, std::int32_t mode, const CompressionOptions& options,
                  const TMeasureOptions& measure, std::int64_t& size, std::int64_t& onDisk, CompressionResult& result,
                  ProgressLine& progress, const std::string& status)
{
    TWalkProgress counts;
    if (!progress.Enabled()) {
        TScan::GetFolderSize(folder, size, onDisk, mode, &counts, options, result, measure);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread walker([&] {
        const platform::AltSignalStack altStack;
        TScan::GetFolderSize(folder, size, onDisk, mode, &counts, options, result, measure);
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }))
            progress.Show(status + FormatByteSize(0, counts.Size.load(std::memory_order_relaxed)));
    }
    walker.join();
}

// The reason for a path the user named, with what only the command line can add.
std::string NamedPathReason(const std::string& path, CompressionStatus status)
{
    struct stat st {};
    const std::string entry = platform::StripTrailingSlashes(path);
    if (status == CompressionStatus::NotRegular && ::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "a symbolic link, which is never followed";
    return platform::CompressionStatusReason(status);
}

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

std::string JsonOutput(const CompressCommand& command, const std::vector<Switched>& done,
                       const CompressionResult& result)
{
    std::string s = "{\n  \"command\": \"";
    s += command.decompress ? "decompress" : "compress";
    s += "\",\n  \"paths\": [";
    for (std::size_t i = 0; i < done.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        s += "{" + JsonNameFields("path", done[i].path) + ", \"size\": " + std::to_string(done[i].size) +
             ", \"on_disk\": " + std::to_string(done[i].onDisk) +
             ", \"ratio\": " + std::to_string(SavingPercent(done[i].size, done[i].onDisk)) +
             ", \"ratio_text\": " + JsonString(SavingText(done[i].size, done[i].onDisk)) + "}";
    }
    s += done.empty() ? "],\n" : "\n  ],\n";
    s += "  \"switched\": " + std::to_string(result.switched) + ",\n";
    s += "  \"passed_over\": " + std::to_string(result.passedOver) + ",\n";
    s += "  \"refused\": " + std::to_string(result.Refused()) + ",\n  \"refusals\": [";
    for (std::size_t i = 0; i < result.refusals.size(); ++i) {
        s += i ? ",\n    " : "\n    ";
        s += "{" + JsonNameFields("path", result.refusals[i].path) +
             ", \"reason\": " + JsonString(result.refusals[i].reason) + "}";
    }
    s += result.refusals.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return s;
}

} // namespace

int RunCompressCommand(const CompressCommand& command, std::ostream& out, std::ostream& err, int stderrFd)
{
    const std::int32_t mode = command.decompress ? -1 : 1;
    CompressionOptions options;
    options.decompress = command.decompress;
    options.includeShared = command.includeShared;
    const char* verb = command.decompress ? "decompress " : "compress ";
    ProgressLine progress(stderrFd);
    CompressionResult all;
    std::vector<Switched> done;
    bool unopened = false;

    // The named path itself refused: said at once, and counted with the rest.
    auto refuseNamed = [&](const std::string& path, CompressionStatus status) {
        progress.Clear();
        const std::string reason = NamedPathReason(path, status);
        err << "densora-cli: cannot " << verb << EscapeField(path) << ": " << reason << "\n";
        all.refusals.push_back(platform::CompressionRefusal{path, reason, status});
    };

    for (const std::string& path : command.paths) {
        // A symbolic link is not followed, here as in the walk below it: it is
        // an entry of its own, which holds no data to compress.
        struct stat st {};
        if (::lstat(platform::StripTrailingSlashes(path).c_str(), &st) != 0) {
            const int e = errno;
            progress.Clear();
            err << "densora-cli: cannot open " << EscapeField(path) << ": " << std::strerror(e) << "\n";
            unopened = true;
            continue;
        }
        const std::string status = scan::SwitchingText(path, command.decompress);
        progress.Show(status);
        Switched row{path, 0, 0};
        if (S_ISDIR(st.st_mode)) {
            const std::string folder = IncludeTrailingChar(path, '/');
            if (!platform::OpenDirectory(AT_FDCWD, platform::StripTrailingSlashes(folder).c_str())) {
                const int e = errno;
                progress.Clear();
                err << "densora-cli: cannot open folder " << EscapeField(path) << ": " << std::strerror(e) << "\n";
                unopened = true;
                continue;
            }
            // The folder's own setting is what its tree inherits: when that is
            // refused (no compression on this file system, a read-only mount)
            // nothing below can change either.
            const CompressionStatus own = platform::SetEntryCompression(folder, options);
            if (own != CompressionStatus::Done) {
                refuseNamed(path, own);
                continue;
            }
            SwitchFolder(folder, mode, options, command.measure, row.size, row.onDisk, all, progress, status);
        } else {
            const CompressionStatus own = platform::SetEntryCompression(path, options);
            if (own != CompressionStatus::Done) {
                refuseNamed(path, own);
                continue;
            }
            ++all.switched;
            if (!platform::MeasureFile(path, row.size, row.onDisk, command.measure.ProbePath)) {
                const int e = errno;
                progress.Clear();
                err << "densora-cli: " << EscapeField(path) << " vanished after the change: " << std::strerror(e)
                    << "\n";
                all.refusals.push_back(platform::CompressionRefusal{
                    path, std::string("vanished after the change: ") + std::strerror(e), CompressionStatus::NotFound});
                continue;
            }
        }
        progress.Clear();
        if (command.format != ReportFormat::Json) {
            const auto texts = FormatSizePair(row.size, row.onDisk);
            out << EscapeField(path) << "    Size: " << texts.first << "    Compresed: " << texts.second
                << "    Ratio: " << SavingText(row.size, row.onDisk) << "\n";
        }
        done.push_back(std::move(row));
    }
    progress.Clear();
    if (command.format == ReportFormat::Json)
        out << JsonOutput(command, done, all);
    else if (!all.Ok())
        PrintRefusals(all, command.verbose, err);
    if (!Delivered(out, err))
        return kExitFailed;
    if (unopened)
        return kExitUsage;
    return all.Ok() ? kExitOk : kExitFailed;
}

} // namespace densora::cli
