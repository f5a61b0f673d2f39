#include "cli/Commands.h"

#include "cli/Completion.h"
#include "cli/CompressCommand.h"
#include "cli/Estimate.h"
#include "cli/OptionTable.h"
#include "cli/Output.h"
#include "estimate/VolumeModel.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"
#include "report/ProgressLine.h"
#include "report/Report.h"
#include "report/TextEscape.h"
#include "scan/MeasureOptions.h"
#include "scan/ScanThread.h"
#include "voxutils/VoxUtils.h"
#include "voxutils/text/SizeText.h"
#include "voxutils/version/VersionInfo.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

struct ReportArgs {
    std::vector<std::string> folders;
    report::ReportFormat format = report::ReportFormat::Text;
    int column = 1;
    bool ascending = false;
    bool directionGiven = false; // else: by name ascending, by figures largest first
    report::OutputStyle style;
    bool quiet = false;
    bool verbose = false;
    bool readsEverything = false;
    TScanOptions request;
    TMeasureOptions measure;
};

int SortColumn(const std::string& v)
{
    if (v == "name")
        return 0;
    if (v == "ondisk")
        return 2;
    if (v == "ratio")
        return 3;
    return 1; // "size"; the table takes no other word
}

report::ReportFormat FormatOf(const std::string& v)
{
    if (v == "tsv")
        return report::ReportFormat::Tsv;
    if (v == "json")
        return report::ReportFormat::Json;
    return report::ReportFormat::Text;
}

int UsageError(std::ostream& err, const std::string& message, const char* command = nullptr)
{
    err << "densora-cli: " << message << "\n"
        << "Try 'densora-cli " << (command ? std::string(command) + " " : std::string())
        << "--help' for more information.\n";
    return kExitUsage;
}

// A whole number within [low, high]; false for anything else (signs, spaces,
// digits past the range).
bool ParseInt(const std::string& text, int low, int high, int& value)
{
    std::size_t i = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size() || text.size() > 12)
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-')
        v = -v;
    if (v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

// One report, or the error of a folder that cannot be opened. Returns the
// folder's exit status.
int ReportOne(const ReportArgs& o, const std::string& folder, std::size_t index, std::size_t& written,
              std::ostream& out, std::ostream& err, int stderrFd)
{
    const bool several = o.folders.size() > 1;
    report::ProgressLine progress(o.quiet ? -1 : stderrFd);
    report::Report report;
    report.verbose = o.verbose;
    report.readsEverything = o.readsEverything;
    std::function<void(const TScan&)> onProgress;
    if (progress.Enabled())
        onProgress = [&](const TScan& scan) {
            // The walk learns the size of a tree only by walking it: no total,
            // so no percent, rather than one made up.
            progress.ShowWork("Scanning", scan.TotalSize(), 0, scan.CurrentPath());
        };
    if (!report::BuildReport(folder, report, onProgress, o.request, o.measure)) {
        const int e = errno;
        progress.Clear();
        err << "densora-cli: cannot open folder " << report::EscapeField(folder) << ": " << std::strerror(e) << "\n";
        if (o.format == report::ReportFormat::Json && several)
            out << (index == 0 ? "" : ",\n") << "{"
                << report::JsonNameFields("folder", IncludeTrailingChar(folder, '/'))
                << ", \"error\": " << report::JsonString(std::strerror(e)) << "}";
        return kExitUsage;
    }
    progress.Clear();
    report::SortReport(report, o.column, o.directionGiven ? o.ascending : o.column == 0);
    report::OutputStyle style = o.style;
    if (o.format == report::ReportFormat::Text && written > 0)
        out << "\n"; // between reports, not before the first one written
    ++written;
    if (o.format == report::ReportFormat::Tsv) {
        style.folderColumn = several;
        style.header = false; // written once, before the first folder
    }
    if (o.format == report::ReportFormat::Json && several) {
        out << (index == 0 ? "" : ",\n");
        report::WriteJsonElement(report, out, style);
    } else {
        report::WriteReport(report, o.format, out, style);
    }
    if (o.format == report::ReportFormat::Tsv) {
        // tsv has no place under the totals for them
        const std::string gaps = report::GapLines(report);
        if (!gaps.empty())
            err << (several ? report::EscapeField(report.folder) + ":\n" : std::string()) << gaps;
    }
    // As du does: what could not be read makes the figures incomplete.
    return report.Complete() ? kExitOk : kExitFailed;
}

int RunReport(const ReportArgs& o, std::ostream& out, std::ostream& err, int stderrFd)
{
    const bool several = o.folders.size() > 1;
    if (o.format == report::ReportFormat::Tsv)
        out << report::TsvHeader(several);
    if (o.format == report::ReportFormat::Json && several)
        out << "[\n";
    int worst = kExitOk;
    std::size_t written = 0;
    for (std::size_t i = 0; i < o.folders.size(); ++i)
        worst = std::max(worst, ReportOne(o, o.folders[i], i, written, out, err, stderrFd));
    if (o.format == report::ReportFormat::Json && several)
        out << "\n]\n";
    if (!Delivered(out, err))
        return std::max(worst, kExitFailed);
    return worst;
}

std::string VersionText(std::ostream& err)
{
    std::string v = GetVersionInfoText(3, "");
    if (v.empty())
        err << "densora-cli: the version information of this program cannot be read\n";
    return v;
}

// The levels compress takes: zstd -15 to 15 but not 0, zlib 1 to 9, lzo none.
bool CompressLevelValid(platform::CompressionAlgorithm a, int level)
{
    switch (a) {
    case platform::CompressionAlgorithm::Zlib:
        return level >= 1 && level <= 9;
    case platform::CompressionAlgorithm::Lzo:
        return false;
    case platform::CompressionAlgorithm::Zstd:
    case platform::CompressionAlgorithm::Default:
        break;
    }
    return level >= -15 && level <= 15 && level != 0;
}

const char* CompressAlgorithmName(platform::CompressionAlgorithm a)
{
    switch (a) {
    case platform::CompressionAlgorithm::Zlib:
        return "zlib";
    case platform::CompressionAlgorithm::Lzo:
        return "lzo";
    case platform::CompressionAlgorithm::Zstd:
    case platform::CompressionAlgorithm::Default:
        break;
    }
    return "zstd";
}

std::string LevelRefusal(platform::CompressionAlgorithm a, int level)
{
    if (a == platform::CompressionAlgorithm::Lzo)
        return "level " + std::to_string(level) + " is not one of lzo's levels (it has none)";
    return "level " + std::to_string(level) + " is not one of " + CompressAlgorithmName(a) +
           (a == platform::CompressionAlgorithm::Zlib ? "'s levels (1 to 9)" : "'s levels (-15 to 15, not 0)");
}

// A choice of algorithm or level is checked against each path's volume
// before anything is switched: ntfs-3g has one algorithm, and without
// --algorithm the level must suit the one the mount compresses with.
int CheckCompressChoice(const CompressCommand& c, bool algorithmGiven, bool levelGiven, std::ostream& err)
{
    if (!algorithmGiven && !levelGiven)
        return -1;
    for (const std::string& path : c.paths) {
        platform::VolumeInfo info;
        if (!platform::QueryVolume(path, info))
            continue; // the run says why it cannot open it
        if (info.kind == platform::FsKind::Ntfs3g)
            return UsageError(err,
                              std::string(algorithmGiven ? "--algorithm" : "--level") + " cannot be used for " +
                                  report::EscapeField(path) +
                                  ": it is on ntfs-3g, which compresses with LZNT1 only (no choice of algorithm or "
                                  "level)",
                              "compress");
        if (algorithmGiven || info.kind != platform::FsKind::Btrfs)
            continue;
        estimate::VolumeModel model;
        const std::string folder = platform::StripTrailingSlashes(path);
        if (!estimate::QueryVolumeModel(folder, model) || !model.mount.algorithm)
            continue; // zstd, whose range was checked already
        platform::CompressionAlgorithm mounted = platform::CompressionAlgorithm::Zstd;
        if (*model.mount.algorithm == estimate::Algorithm::Zlib)
            mounted = platform::CompressionAlgorithm::Zlib;
        else if (*model.mount.algorithm == estimate::Algorithm::Lzo)
            mounted = platform::CompressionAlgorithm::Lzo;
        if (!CompressLevelValid(mounted, c.level))
            return UsageError(err,
                              LevelRefusal(mounted, c.level) + ", which the mount of " + report::EscapeField(path) +
                                  " compresses with (give --algorithm)",
                              "compress");
    }
    return -1;
}

int RunCommand(const CommandSpec& spec, const ParsedArgs& parsed, std::ostream& out, std::ostream& err, int stderrFd)
{
    const std::string name = spec.name;
    bool quiet = false;
    bool verbose = false;
    report::ReportFormat format = report::ReportFormat::Text;
    report::OutputStyle style;
    std::optional<std::string> algorithmWord;
    std::optional<std::string> levelWord;
    unsigned threads = 0;
    bool full = false;
    bool force = false;
    bool includeShared = false;
    ReportArgs report;
    for (const ParsedOption& p : parsed.options) {
        switch (p.id) {
        case OptionId::Help:
            out << CommandHelp(spec);
            return Delivered(out, err) ? kExitOk : kExitFailed;
        case OptionId::Format:
            format = FormatOf(p.value);
            break;
        case OptionId::Bytes:
            style.bytes = true;
            break;
        case OptionId::Si:
            style.si = true;
            break;
        case OptionId::Sort:
            report.column = SortColumn(p.value);
            break;
        case OptionId::Ascending:
        case OptionId::Descending:
            report.ascending = p.id == OptionId::Ascending;
            report.directionGiven = true;
            break;
        case OptionId::OneFileSystem:
            report.request.OneFileSystem = true;
            break;
        case OptionId::Exclude:
            if (p.value.empty())
                return UsageError(err, "--exclude needs a non-empty PATTERN", spec.name);
            report.request.Exclude.push_back(p.value);
            break;
        case OptionId::Quiet:
            quiet = true;
            break;
        case OptionId::Verbose:
            verbose = true;
            break;
        case OptionId::Threads: {
            int n = 0;
            if (!ParseInt(p.value, 1, 1024, n))
                return UsageError(err, "invalid value '" + p.value + "' for --threads (1 to 1024)", spec.name);
            threads = static_cast<unsigned>(n);
            break;
        }
        case OptionId::IncludeShared:
            includeShared = true;
            break;
        case OptionId::Algorithm:
            algorithmWord = p.value;
            break;
        case OptionId::Level:
            levelWord = p.value;
            break;
        case OptionId::Force:
            force = true;
            break;
        case OptionId::Full:
            full = true;
            break;
        }
    }
    // The benchmark and the tests choose how btrfs is measured through the
    // environment; the worker is told, it does not look.
    const TMeasureOptions measure = MeasureOptionsFromEnvironment();

    if (name == "estimate") {
        EstimateCommand e;
        if (parsed.operands.size() != 1)
            return UsageError(err, "estimate takes exactly one FOLDER", spec.name);
        e.folder = parsed.operands.front();
        if (algorithmWord)
            e.algorithm = estimate::ParseAlgorithm(*algorithmWord);
        if (levelWord) {
            int level = 0;
            if (!ParseInt(*levelWord, -99, 99, level))
                return UsageError(err, "invalid value '" + *levelWord + "' for --level", spec.name);
            e.level = level;
        }
        e.full = full;
        e.threads = threads;
        e.format = format;
        e.style = style;
        // Progress is drawn only on a terminal; -q draws none there either.
        e.readsEverything = EnableBackupPrivilege();
        return RunEstimate(e, out, err, quiet ? -1 : stderrFd);
    }
    if (name == "report") {
        report.folders = parsed.operands.empty() ? std::vector<std::string>{"."} : parsed.operands;
        report.format = format;
        report.style = style;
        report.quiet = quiet;
        report.verbose = verbose;
        report.request.Threads = threads;
        report.measure = measure;
        // As the window does at start: where the process may read every
        // folder (CAP_DAC_READ_SEARCH permitted), it does, so the report is
        // the same. Before any thread starts, so the walkers inherit it.
        // Without it, what stays closed to the user is counted as
        // unreadable, and --verbose says why.
        report.readsEverything = EnableBackupPrivilege();
        return RunReport(report, out, err, stderrFd);
    }
    // compress, decompress
    if (parsed.operands.empty())
        return UsageError(err, name + " needs at least one PATH", spec.name);
    CompressCommand c;
    c.decompress = name == "decompress";
    c.includeShared = includeShared;
    c.force = force;
    c.oneFileSystem = report.request.OneFileSystem;
    c.exclude = report.request.Exclude;
    c.verbose = verbose;
    c.format = format;
    c.paths = parsed.operands;
    c.measure = measure;
    if (algorithmWord) {
        c.algorithm = *algorithmWord == "lzo"    ? platform::CompressionAlgorithm::Lzo
                      : *algorithmWord == "zlib" ? platform::CompressionAlgorithm::Zlib
                                                 : platform::CompressionAlgorithm::Zstd;
    }
    if (levelWord) {
        int level = 0;
        if (!ParseInt(*levelWord, -999, 999, level))
            return UsageError(err, "invalid value '" + *levelWord + "' for --level", spec.name);
        if (!CompressLevelValid(c.algorithm, level))
            return UsageError(err, LevelRefusal(c.algorithm, level), spec.name);
        c.level = level;
    }
    if (const int rc = CheckCompressChoice(c, algorithmWord.has_value(), levelWord.has_value(), err); rc >= 0)
        return rc;
    // Where the process may read every folder, the walk does; where it may
    // not, what it cannot enter is refused and counted like any other entry.
    [[maybe_unused]] const bool readsEverything = EnableBackupPrivilege();
    return RunCompressCommand(c, out, err, quiet ? -1 : stderrFd);
}

} // namespace

std::string UsageText()
{
    std::string out = "Usage: ";
    bool first = true;
    for (const CommandSpec& c : CommandTable()) {
        out += (first ? "" : "       ") + Synopsis(c) + "\n";
        first = false;
    }
    out += "       densora-cli COMMAND --help\n"
           "       densora-cli --help | --version\n\n";
    for (const CommandSpec& c : CommandTable())
        out += CommandParagraph(c) + "\n";
    out += "\nOptions (each command takes those listed after its name):\n";
    // Each option once, with the commands that take it; its text is that of
    // the first command that has it.
    std::vector<std::string> seen;
    for (const CommandSpec& c : CommandTable()) {
        for (const OptionSpec& o : c.options) {
            if (o.id == OptionId::Help || std::find(seen.begin(), seen.end(), o.longName) != seen.end())
                continue;
            seen.emplace_back(o.longName);
            // The takers grouped by the words they take, where those differ
            // ("report, estimate: text, tsv, json; compress, ...: text, json").
            std::vector<std::pair<std::vector<std::string>, std::string>> groups;
            for (const CommandSpec& other : CommandTable())
                for (const OptionSpec& p : other.options) {
                    if (std::string(p.longName) != o.longName)
                        continue;
                    auto g =
                        std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == p.values; });
                    if (g == groups.end())
                        groups.emplace_back(p.values, other.name);
                    else
                        g->second += std::string(", ") + other.name;
                }
            std::string takers;
            for (const auto& [values, names] : groups) {
                takers += (takers.empty() ? "" : "; ") + names;
                if (groups.size() > 1) {
                    std::string words;
                    for (const std::string& w : values)
                        words += (words.empty() ? "" : ", ") + w;
                    takers += ": " + words;
                }
            }
            out += OptionHelpLines(o, takers);
        }
    }
    out += "\n"
           "In text and tsv, a backslash, tab, newline or other control character in a\n"
           "name is written as \\\\, \\t, \\n, \\xHH. In json, bytes that are not UTF-8\n"
           "become U+FFFD in \"name\", and \"name_bytes\" holds the exact bytes in base64.\n"
           "\n"
           "The totals count each file once however many links it has, and on btrfs\n"
           "each data extent once however many files share it, so they may be less\n"
           "than the sum of the rows. Folders that could not be read are counted\n"
           "under the totals (json: \"unreadable\"). On btrfs an ordinary user gets\n"
           "exact sizes on disk through the helper densora-btrfs-probe; without it,\n"
           "and for files the user may not read, they are estimates (json: \"exact\":\n"
           "false, \"estimate_reasons\" says why).\n"
           "\n"
           "Exit status: 0 success, 1 a compression was refused, some folder or entry\n"
           "could not be read, or the output could not be written, 2 bad arguments or a\n"
           "path that cannot be opened; with several folders, the worst of them.\n";
    return out;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd)
{
    if (args.empty())
        return UsageError(err, "no command given");
    const std::string& first = args.front();
    if (first == "--help" || first == "-h") {
        out << UsageText();
        return Delivered(out, err) ? kExitOk : kExitFailed;
    }
    if (first == "--version") {
        const std::string v = VersionText(err);
        if (v.empty())
            return kExitFailed;
        out << "densora-cli " << v << "\n";
        return Delivered(out, err) ? kExitOk : kExitFailed;
    }
    if (first == "--completion") {
        // Not in the help: the build writes the installed completions with it.
        const std::string shell = args.size() == 2 ? args[1] : std::string();
        const std::string script = CompletionScript(shell);
        if (script.empty())
            return UsageError(err, "--completion takes bash, zsh or fish");
        out << script;
        return Delivered(out, err) ? kExitOk : kExitFailed;
    }
    if (first.size() > 1 && first[0] == '-')
        return UsageError(err, "unknown option " + first.substr(0, first.find('=')) +
                                   " (options go after the command: densora-cli COMMAND [OPTION]...)");
    const CommandSpec* spec = FindCommand(first);
    if (spec == nullptr)
        return UsageError(err, "unknown command '" + report::EscapeField(first) + "'");
    const ParsedArgs parsed = ParseArgs(*spec, std::vector<std::string>(args.begin() + 1, args.end()));
    if (!parsed.error.empty())
        return UsageError(err, parsed.error, spec->name);
    return RunCommand(*spec, parsed, out, err, stderrFd);
}

} // namespace densora::cli
