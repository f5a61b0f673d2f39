#include "cli/Estimate.h"

#include "cli/Commands.h"
#include "cli/TextEscape.h"
#include "scan/RowBuilder.h"
#include "voxutils/text/SizeText.h"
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

struct EstimateArgs {
    std::string folder;
    std::optional<estimate::Algorithm> algorithm;
    std::optional<int> level;
    bool full = false;
    ReportFormat format = ReportFormat::Text;
};

int Usage(std::ostream& err, const std::string& message)
{
    err << "densora-cli: " << message << "\n" << "Try 'densora-cli --help' for more information.\n";
    return kExitUsage;
}

bool ParseLevel(const std::string& text, int& level)
{
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    level = std::stoi(text);
    return true;
}

// Parses the words after "estimate"; returns -1 when they are good, else the exit status.
int Parse(const std::vector<std::string>& args, EstimateArgs& a, std::ostream& err)
{
    bool sawCommand = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasValue = false;
        if (!optionsEnded && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg.resize(arg.find('='));
            hasValue = true;
        }
        const bool takesValue = arg == "--algorithm" || arg == "--level" || arg == "--format";
        if (!optionsEnded && takesValue && !hasValue) {
            if (i + 1 >= args.size())
                return Usage(err, "option " + arg + " needs a value");
            value = args[++i];
            hasValue = true;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--algorithm") {
            a.algorithm = estimate::ParseAlgorithm(value);
            if (!a.algorithm)
                return Usage(err, "invalid value '" + value + "' for --algorithm (zstd, lzo or zlib)");
        } else if (!optionsEnded && arg == "--level") {
            int level = 0;
            if (!ParseLevel(value, level))
                return Usage(err, "invalid value '" + value + "' for --level");
            a.level = level;
        } else if (!optionsEnded && arg == "--format") {
            if (value == "text")
                a.format = ReportFormat::Text;
            else if (value == "tsv")
                a.format = ReportFormat::Tsv;
            else if (value == "json")
                a.format = ReportFormat::Json;
            else
                return Usage(err, "invalid value '" + value + "' for --format");
        } else if (!optionsEnded && arg == "--full" && !hasValue) {
            a.full = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            return Usage(err, "unknown option " + arg + " for estimate");
        } else if (!sawCommand) {
            sawCommand = true; // the word "estimate"
        } else if (a.folder.empty()) {
            a.folder = args[i];
        } else {
            return Usage(err, "estimate takes exactly one FOLDER");
        }
    }
    if (a.folder.empty())
        return Usage(err, "estimate takes exactly one FOLDER");
    return -1;
}

struct RowTexts {
    std::string name, size, onDisk, estimated, saving, bound;
};

RowTexts TextsOf(const EstimateRow& r)
{
    RowTexts t;
    t.name = EscapeField(r.name);
    auto now = FormatSizePair(r.size, r.onDisk);
    t.size = now.first;
    t.onDisk = now.second;
    t.estimated = FormatSizePair(r.size, r.estimated).second;
    t.saving = SavingText(r.size, r.estimated);
    t.bound = r.errorBound > 0 ? "± " + FormatSizePair(r.size, r.errorBound).second : std::string();
    return t;
}

std::string HowText(const EstimateResult& r)
{
    const bool sampled = std::any_of(r.rows.begin(), r.rows.end(), [](const EstimateRow& row) { return row.sampled; });
    std::string how = sampled ? "large rows sampled" : "every unit read";
    how += ", " + FormatByteSize(0, static_cast<std::int64_t>(r.totalBytesRead)) + " read of " +
           FormatByteSize(0, static_cast<std::int64_t>(r.totalDataBytes));
    return how;
}

std::string FormatText(const EstimateResult& r)
{
    std::vector<RowTexts> rows;
    std::size_t w[6] = {DisplayWidth("Name"), 4, 9, 9, 6, 0};
    for (const EstimateRow& row : r.rows) {
        rows.push_back(TextsOf(row));
        const RowTexts& t = rows.back();
        w[0] = std::max(w[0], DisplayWidth(t.name));
        w[1] = std::max(w[1], t.size.size());
        w[2] = std::max(w[2], t.onDisk.size());
        w[3] = std::max(w[3], t.estimated.size());
        w[4] = std::max(w[4], t.saving.size());
        w[5] = std::max(w[5], DisplayWidth(t.bound));
    }
    std::string out = "Path: " + EscapeField(r.folder) + "\n";
    out += "Estimate: " + AlgorithmText(r) + " on " + r.fileSystem + " (" + HowText(r) + ")\n";
    out += Pad("Name", w[0], false) + "  " + Pad("Size", w[1], true) + "  " + Pad("Compresed", w[2], true) + "  " +
           Pad("Estimated", w[3], true) + "  " + Pad("Saving", w[4], true) + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowTexts& t = rows[i];
        std::string line = Pad(t.name, w[0], false) + "  " + Pad(t.size, w[1], true) + "  " + Pad(t.onDisk, w[2], true) +
                           "  " + Pad(t.estimated, w[3], true) + "  " + Pad(t.saving, w[4], true);
        if (!t.bound.empty())
            line += "  " + t.bound;
        if (r.rows[i].skipped > 0)
            line += "  (" + std::to_string(r.rows[i].skipped) + " unreadable)";
        out += line + "\n";
    }
    out += "Size: " + FormatByteSize(0, r.totalSize) + "    Compressed: " + FormatByteSize(0, r.totalOnDisk) +
           "    Estimated: " + FormatByteSize(0, r.totalEstimated);
    if (r.totalErrorBound > 0)
        out += " ± " + FormatByteSize(0, r.totalErrorBound);
    out += "    Saving: " + SavingText(r.totalSize, r.totalEstimated) + "\n";
    if (r.totalSkipped > 0)
        out += "Unreadable: " + std::to_string(r.totalSkipped) +
               " entries could not be read; they are counted at today's size on disk\n";
    out += scan::FileSystemLine(r.fileSystem, r.supported) + "\n";
    return out;
}

// As the report's TSV: machine columns first (bytes, the saving in whole
// percent, flags), then the texts, one line per child and a total line.
std::string FormatTsv(const EstimateResult& r)
{
    std::string out = "kind\tname\tsize\ton_disk\testimated\terror_bound\tratio\tsampled\tunreadable\tsize_text\t"
                      "on_disk_text\testimated_text\tratio_text\n";
    const auto line = [&out](const char* kind, const std::string& name, std::int64_t size, std::int64_t onDisk,
                             std::int64_t estimated, std::int64_t bound, bool sampled, std::uint64_t unreadable,
                             const std::string& sizeText, const std::string& onDiskText,
                             const std::string& estimatedText) {
        out += kind;
        out += '\t';
        out += name;
        for (const std::int64_t v : {size, onDisk, estimated, bound, SavingPercent(size, estimated)}) {
            out += '\t';
            out += std::to_string(v);
        }
        out += sampled ? "\t1\t" : "\t0\t";
        out += std::to_string(unreadable) + "\t" + sizeText + "\t" + onDiskText + "\t" + estimatedText + "\t" +
               SavingText(size, estimated) + "\n";
    };
    for (const EstimateRow& row : r.rows) {
        const RowTexts t = TextsOf(row);
        line(row.isFolder ? "folder" : "file", t.name, row.size, row.onDisk, row.estimated, row.errorBound, row.sampled,
             row.skipped, t.size, t.onDisk, t.estimated);
    }
    const bool sampled = std::any_of(r.rows.begin(), r.rows.end(), [](const EstimateRow& row) { return row.sampled; });
    line("total", "", r.totalSize, r.totalOnDisk, r.totalEstimated, r.totalErrorBound, sampled, r.totalSkipped,
         FormatByteSize(0, r.totalSize), FormatByteSize(0, r.totalOnDisk), FormatByteSize(0, r.totalEstimated));
    return out;
}

std::string FormatJson(const EstimateResult& r)
{
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto n = [](auto v) { return std::to_string(v); };
    std::string out = "{\n";
    out += "  \"folder\": " + JsonString(r.folder) + ",\n";
    out += "  \"file_system\": " + JsonString(r.fileSystem) + ",\n";
    out += "  \"algorithm\": " + JsonString(estimate::AlgorithmName(r.algorithm)) + ",\n";
    out += "  \"level\": " + n(r.level) + ",\n";
    out += "  \"full\": " + b(r.full) + ",\n";
    out += "  \"total_size\": " + n(r.totalSize) + ",\n";
    out += "  \"total_on_disk\": " + n(r.totalOnDisk) + ",\n";
    out += "  \"total_estimated\": " + n(r.totalEstimated) + ",\n";
    out += "  \"total_error_bound\": " + n(r.totalErrorBound) + ",\n";
    out += "  \"saving_text\": " + JsonString(SavingText(r.totalSize, r.totalEstimated)) + ",\n";
    out += "  \"data_bytes\": " + n(r.totalDataBytes) + ",\n";
    out += "  \"bytes_read\": " + n(r.totalBytesRead) + ",\n";
    out += "  \"unreadable\": " + n(r.totalSkipped) + ",\n";
    out += "  \"rows\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const EstimateRow& row = r.rows[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": " + JsonString(row.name) + ", \"is_folder\": " + b(row.isFolder) +
               ", \"size\": " + n(row.size) + ", \"on_disk\": " + n(row.onDisk) + ", \"estimated\": " +
               n(row.estimated) + ", \"error_bound\": " + n(row.errorBound) + ", \"saving_text\": " +
               JsonString(SavingText(row.size, row.estimated)) + ", \"sampled\": " + b(row.sampled) +
               ", \"data_bytes\": " + n(row.dataBytes) + ", \"bytes_read\": " + n(row.bytesRead) +
               ", \"files\": " + n(row.files) + ", \"unreadable\": " + n(row.skipped) + "}";
    }
    out += r.rows.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

void WriteProgress(int fd, const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a terminal line that cannot be shown hides nothing from the result
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string AlgorithmText(const EstimateResult& r)
{
    if (r.model == estimate::FsModel::Ntfs)
        return "LZNT1";
    std::string text = estimate::AlgorithmName(r.algorithm);
    if (r.algorithm != estimate::Algorithm::Lzo)
        text += " level " + std::to_string(r.level);
    return text;
}

std::string FormatEstimate(const EstimateResult& result, ReportFormat format)
{
    switch (format) {
    case ReportFormat::Tsv: return FormatTsv(result);
    case ReportFormat::Json: return FormatJson(result);
    case ReportFormat::Text: break;
    }
    return FormatText(result);
}

int RunEstimate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd,
                bool readsEverything)
{
    EstimateArgs a;
    if (const int rc = Parse(args, a, err); rc >= 0)
        return rc;
    if (a.algorithm && a.level && !estimate::ValidLevel(*a.algorithm, *a.level))
        return Usage(err, "level " + std::to_string(*a.level) + " is not one of " + estimate::AlgorithmName(*a.algorithm) +
                              (*a.algorithm == estimate::Algorithm::Lzo ? "'s (it has none)" : "'s levels"));
    const std::string folder = IncludeTrailingChar(a.folder, '/');
    estimate::VolumeModel volume;
    if (!estimate::QueryVolumeModel(folder, volume)) {
        const int e = errno;
        err << "densora-cli: cannot open folder " << EscapeField(a.folder) << ": " << std::strerror(e) << "\n";
        return kExitUsage;
    }
    if (!volume.supported) {
        err << "densora-cli: cannot estimate " << EscapeField(a.folder) << ": the file system ("
            << (volume.fileSystem.empty() ? std::string("unknown") : volume.fileSystem)
            << ") has no file based compression\n";
        return kExitFailed;
    }
    estimate::EstimateOptions options = estimate::OptionsFor(volume, a.algorithm, a.level, a.full);
    if (a.level && !estimate::ValidLevel(options.algorithm, *a.level))
        return Usage(err, "level " + std::to_string(*a.level) + " is not one of " +
                              estimate::AlgorithmName(options.algorithm) + "'s levels");

    EstimateResult result;
    estimate::EstimateProgress progress;
    bool ok = false;
    int error = 0;
    const bool terminal = stderrFd >= 0 && ::isatty(stderrFd) == 1;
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
        while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) {
            if (!terminal)
                continue;
            const std::uint64_t total = progress.bytesToRead.load(std::memory_order_relaxed);
            const std::uint64_t read = progress.bytesRead.load(std::memory_order_relaxed);
            std::string line = total == 0 ? "Estimating: " + std::to_string(progress.filesFound.load()) + " files found"
                                          : "Estimating: " + FormatByteSize(0, static_cast<std::int64_t>(read)) +
                                                " of " + FormatByteSize(0, static_cast<std::int64_t>(total)) + " read";
            WriteProgress(stderrFd, "\r\033[K" + line);
        }
        if (terminal)
            WriteProgress(stderrFd, "\r\033[K");
    }
    if (!ok) {
        err << "densora-cli: cannot open folder " << EscapeField(a.folder) << ": " << std::strerror(error) << "\n";
        return kExitUsage;
    }
    // Largest first, as the report lists its rows by default.
    std::stable_sort(result.rows.begin(), result.rows.end(),
                     [](const EstimateRow& x, const EstimateRow& y) { return x.size > y.size; });
    result.fileSystem = volume.fileSystem;
    result.supported = volume.supported;
    result.folder = folder;
    out << FormatEstimate(result, a.format);
    out.flush();
    if (!out) {
        err << "densora-cli: cannot write the output\n";
        return kExitFailed;
    }
    if (result.totalSkipped > 0) {
        err << "densora-cli: " << result.totalSkipped
            << " entries could not be read; the estimate counts them at today's size on disk\n";
        if (!readsEverything)
            err << "densora-cli: (" << scan::kReadsAsUserNote << ")\n";
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace densora::cli
