#include "cli/Commands.h"

#include "cli/CompressCommand.h"
#include "cli/Estimate.h"
#include "cli/Output.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/TextEscape.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/ScanThread.h"
#include "voxutils/text/SizeText.h"
#include "voxutils/version/VersionInfo.h"
#include "voxutils/VoxUtils.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct Options {
    std::string command;
    std::vector<std::string> paths;
    ReportFormat format = ReportFormat::Text;
    int column = 1;
    bool ascending = false;
    bool directionGiven = false; // else: by name ascending, by figures largest first
    bool bytes = false;
    bool quiet = false;
    bool includeShared = false;
    bool verbose = false;
    bool readsEverything = false;
    TScanOptions request;
    TMeasureOptions measure;
};

bool ParseSort(const std::string& v, int& column)
{
    if (v == "name")
        column = 0;
    else if (v == "size")
        column = 1;
    else if (v == "ondisk")
        column = 2;
    else if (v == "ratio")
        column = 3;
    else
        return false;
    return true;
}

bool ParseFormat(const std::string& v, ReportFormat& format)
{
    if (v == "text")
        format = ReportFormat::Text;
    else if (v == "tsv")
        format = ReportFormat::Tsv;
    else if (v == "json")
        format = ReportFormat::Json;
    else
        return false;
    return true;
}

int UsageError(std::ostream& err, const std::string& message)
{
    err << "densora-cli: " << message << "\n" << "Try 'densora-cli --help' for more information.\n";
    return kExitUsage;
}

int RunReport(const Options& o, std::ostream& out, std::ostream& err, int stderrFd)
{
    ProgressLine progress(o.quiet ? -1 : stderrFd);
    Report report;
    report.verbose = o.verbose;
    report.readsEverything = o.readsEverything;
    std::function<void(const TScan&)> onProgress;
    if (progress.Enabled())
        onProgress = [&](const TScan& scan) {
            progress.Show("Scanning " + scan.CurrentPath() + "  " + FormatByteSize(0, scan.TotalSize()));
        };
    if (!BuildReport(o.paths.front(), report, onProgress, o.request, o.measure)) {
        const int e = errno;
        progress.Clear();
        err << "densora-cli: cannot open folder " << EscapeField(o.paths.front()) << ": " << std::strerror(e) << "\n";
        return kExitUsage;
    }
    progress.Clear();
    SortReport(report, o.column, o.directionGiven ? o.ascending : o.column == 0);
    WriteReport(report, o.format, out, o.bytes);
    if (o.format == ReportFormat::Tsv)
        err << GapLines(report); // tsv has no place under the totals for them
    if (!Delivered(out, err))
        return kExitFailed;
    // As du does: what could not be read makes the figures incomplete.
    return report.Complete() ? kExitOk : kExitFailed;
}

} // namespace

std::string UsageText()
{
    return "Usage: densora-cli report [OPTION]... FOLDER\n"
           "       densora-cli compress [-q] [--include-shared] [--verbose] [--format text|json] PATH...\n"
           "       densora-cli decompress [-q] [--include-shared] [--verbose] [--format text|json] PATH...\n"
           "       densora-cli estimate [--algorithm zstd|lzo|zlib] [--level N] [--full] [--format F] FOLDER\n"
           "       densora-cli --help | --version\n"
           "\n"
           "report      lists every direct subfolder and file of FOLDER with its size, its\n"
           "            size on disk and the space saved, largest first, then the totals\n"
           "            and the folder's file system.\n"
           "compress    switches file based compression on for each file, or for each\n"
           "            folder and file of a folder's tree, and prints the new sizes.\n"
           "            A symbolic link is refused, and never followed inside a tree.\n"
           "decompress  switches it off again.\n"
           "            Every path is tried; an entry that cannot be switched is passed\n"
           "            over, and afterwards the number of such entries is printed with\n"
           "            the first few paths and the reasons (all with --verbose; in\n"
           "            json, a list).\n"
           "estimate    compresses the data of each child of FOLDER the way its file system\n"
           "            would (btrfs: zstd, lzo or zlib, by default the mount's compress=\n"
           "            option, else zstd level 3; NTFS: LZNT1) and lists the size on disk\n"
           "            it would have, without changing anything. Large children are\n"
           "            sampled, with a bound of about 95 %; --full reads everything.\n"
           "\n"
           "  --format F         text (the default), tsv or json. tsv: a header line, one\n"
           "                     line per entry with byte counts and texts, and a totals\n"
           "                     line (columns in densora-cli(1)). In text and tsv, a\n"
           "                     backslash, tab, newline or other control character in a\n"
           "                     name is written as \\\\, \\t, \\n, \\xHH. In json, bytes\n"
           "                     that are not UTF-8 become U+FFFD.\n"
           "  --bytes            text: exact byte counts instead of KB, MB, ...\n"
           "  --sort KEY         order rows by name, size, ondisk or ratio, as the window's\n"
           "                     list does (default: size)\n"
           "  --ascending        smallest first (default for --sort name)\n"
           "  --descending       largest first (default for the other keys)\n"
           "  -x, --one-file-system\n"
           "                     do not enter folders on other file systems\n"
           "  --exclude PATTERN  leave out entries whose name matches the shell pattern,\n"
           "                     at every depth; may be repeated\n"
           "  -q, --quiet        no progress line on the terminal\n"
           "  --include-shared\n"
           "                     also rewrite data shared with a snapshot or another file,\n"
           "                     which is passed over otherwise (rewriting it unshares it,\n"
           "                     so the volume uses more space, not less)\n"
           "  -v, --verbose      list every refused entry, and name the folders and entries\n"
           "                     that could not be read\n"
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
           "path that cannot be opened.\n";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd)
{
    // estimate has options of its own and reads its words itself.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h" || a == "--version")
            break;
        if (a == "--format" || a == "--sort" || a == "--algorithm" || a == "--level") {
            ++i;
            continue;
        }
        if (a == "--" || a.empty() || a[0] != '-') {
            if (a == "estimate" || (a == "--" && i + 1 < args.size() && args[i + 1] == "estimate")) {
                const bool readsEverything = EnableBackupPrivilege();
                return RunEstimate(args, out, err, stderrFd, readsEverything);
            }
            break;
        }
    }
    Options o;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (a == "--help" || a == "-h")) {
            out << UsageText();
            return Delivered(out, err) ? kExitOk : kExitFailed;
        } else if (!optionsEnded && a == "--version") {
            const std::string v = GetVersionInfoText(3, "");
            if (v.empty()) {
                err << "densora-cli: the version information of this program cannot be read\n";
                return kExitFailed;
            }
            out << "densora-cli " << v << "\n";
            return Delivered(out, err) ? kExitOk : kExitFailed;
        } else if (!optionsEnded && (a == "--format" || a == "--sort")) {
            if (i + 1 >= args.size())
                return UsageError(err, "option " + a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--format" ? !ParseFormat(v, o.format) : !ParseSort(v, o.column))
                return UsageError(err, "invalid value '" + v + "' for " + a);
        } else if (!optionsEnded && a.rfind("--format=", 0) == 0) {
            if (!ParseFormat(a.substr(9), o.format))
                return UsageError(err, "invalid value '" + a.substr(9) + "' for --format");
        } else if (!optionsEnded && a.rfind("--sort=", 0) == 0) {
            if (!ParseSort(a.substr(7), o.column))
                return UsageError(err, "invalid value '" + a.substr(7) + "' for --sort");
        } else if (!optionsEnded && (a == "--ascending" || a == "--descending")) {
            o.ascending = a == "--ascending";
            o.directionGiven = true;
        } else if (!optionsEnded && a == "--bytes") {
            o.bytes = true;
        } else if (!optionsEnded && (a == "-q" || a == "--quiet")) {
            o.quiet = true;
        } else if (!optionsEnded && (a == "-x" || a == "--one-file-system")) {
            o.request.OneFileSystem = true;
        } else if (!optionsEnded && (a == "--exclude" || a.rfind("--exclude=", 0) == 0)) {
            if (a == "--exclude" && i + 1 >= args.size())
                return UsageError(err, "option --exclude needs a value");
            const std::string v = a == "--exclude" ? args[++i] : a.substr(10);
            if (v.empty())
                return UsageError(err, "--exclude needs a non-empty PATTERN");
            o.request.Exclude.push_back(v);
        } else if (!optionsEnded && a == "--include-shared") {
            o.includeShared = true;
        } else if (!optionsEnded && (a == "--verbose" || a == "-v")) {
            o.verbose = true;
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            return UsageError(err, "unknown option " + a);
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.paths.push_back(a);
        }
    }
    if (o.command.empty())
        return UsageError(err, "no command given");
    // The benchmark and the tests choose how btrfs is measured through the
    // environment; the worker is told, it does not look.
    o.measure = MeasureOptionsFromEnvironment();
    // As the window does at start: where the process may read every folder
    // (CAP_DAC_READ_SEARCH permitted), it does, so the report is the same.
    // Before any thread starts, so the walkers inherit it. Without it, what
    // stays closed to the user is counted as unreadable, and --verbose says why.
    o.readsEverything = EnableBackupPrivilege();
    if (o.command == "report") {
        if (o.paths.size() != 1)
            return UsageError(err, "report takes exactly one FOLDER");
        return RunReport(o, out, err, stderrFd);
    }
    if (o.command == "compress" || o.command == "decompress") {
        if (o.paths.empty())
            return UsageError(err, o.command + " needs at least one PATH");
        CompressCommand c;
        c.decompress = o.command == "decompress";
        c.includeShared = o.includeShared;
        c.verbose = o.verbose;
        c.format = o.format;
        c.paths = o.paths;
        c.measure = o.measure;
        return RunCompressCommand(c, out, err, o.quiet ? -1 : stderrFd);
    }
    return UsageError(err, "unknown command '" + o.command + "'");
}

} // namespace densora::cli
