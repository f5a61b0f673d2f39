#include "cli/Commands.h"

#include "cli/Report.h"
#include "cli/TextEscape.h"
#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/ScanThread.h"
#include "voxutils/SizeText.h"
#include "voxutils/VersionInfo.h"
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

// One status line on a terminal, rewritten in place and cleared at the end.
class ProgressLine final {
public:
    explicit ProgressLine(int fd) : fd_(fd), enabled_(fd >= 0 && ::isatty(fd) == 1) {}
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    [[nodiscard]] bool Enabled() const { return enabled_; }

    void Show(const std::string& text)
    {
        if (!enabled_)
            return;
        std::size_t width = 80;
        struct winsize ws {};
        if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
            width = ws.ws_col;
        std::string line = EscapeField(text);
        // Keep the end of a long path, which says most.
        if (DisplayWidth(line) > width - 1) {
            std::size_t cut = 0;
            while (cut < line.size() && DisplayWidth(line.substr(cut)) + 3 > width - 1)
                ++cut;
            while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
                ++cut;
            line = "..." + line.substr(cut);
        }
        if (shown_ && line == last_)
            return;
        Write("\r\033[K" + line);
        last_ = line;
        shown_ = true;
    }

    void Clear()
    {
        if (shown_)
            Write("\r\033[K");
        shown_ = false;
    }

private:
    void Write(const std::string& s)
    {
        const char* p = s.data();
        std::size_t left = s.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    bool enabled_;
    bool shown_ = false;
    std::string last_;
};

const char* CompressionReason(platform::CompressionStatus status)
{
    using platform::CompressionStatus;
    switch (status) {
    case CompressionStatus::Done: return "done";
    case CompressionStatus::NotFound: return "no such file or folder";
    case CompressionStatus::NotRegular: return "not a regular file or folder";
    case CompressionStatus::Unsupported: return "the file system has no file based compression";
    case CompressionStatus::ReadOnlyMount: return "the file system is mounted read-only";
    case CompressionStatus::ReadOnly: return "the file is read-only or access is denied";
    case CompressionStatus::InUse: return "the file is in use";
    case CompressionStatus::NoCow: return "the file is stored without copy-on-write (nodatacow)";
    case CompressionStatus::Failed: return "the file system refused the change";
    }
    return "unknown failure";
}

struct Options {
    std::string command;
    std::vector<std::string> paths;
    ReportFormat format = ReportFormat::Text;
    int column = 1;
    bool ascending = false;
    bool directionGiven = false; // else: by name ascending, by figures largest first
    bool bytes = false;
    bool quiet = false;
    TScanOptions request;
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

// Writes out what is buffered. A report that never reached its reader (a
// full disk, a closed pipe) is no success: false, with the reason on err.
// The stream may have failed on a write before this flush; nothing runs
// between the output and this check, so errno still tells why.
bool Delivered(std::ostream& out, std::ostream& err)
{
    out.flush();
    if (out)
        return true;
    const int e = errno;
    err << "densora-cli: cannot write the output" << (e != 0 ? std::string(": ") + std::strerror(e) : std::string())
        << "\n";
    return false;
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
    std::function<void(const TScan&)> onProgress;
    if (progress.Enabled())
        onProgress = [&](const TScan& scan) {
            progress.Show("Scanning " + scan.CurrentPath() + "  " + FormatByteSize(0, scan.TotalSize()));
        };
    if (!BuildReport(o.paths.front(), report, onProgress, o.request)) {
        const int e = errno;
        progress.Clear();
        err << "densora-cli: cannot open folder " << EscapeField(o.paths.front()) << ": " << std::strerror(e) << "\n";
        return kExitUsage;
    }
    progress.Clear();
    SortRows(report.rows, o.column, o.directionGiven ? o.ascending : o.column == 0);
    out << FormatReport(report, o.format, o.bytes);
    return Delivered(out, err) ? kExitOk : kExitFailed;
}

// Measures a folder tree while switching its compression, on a thread of its
// own so that the terminal line can follow it.
void SwitchFolder(const std::string& folder, std::int32_t mode, std::int64_t& size, std::int64_t& onDisk,
                  ProgressLine& progress, const std::string& status)
{
    TWalkProgress counts;
    if (!progress.Enabled()) {
        TScan::GetFolderSize(folder, size, onDisk, mode, &counts);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread walker([&] {
        TScan::GetFolderSize(folder, size, onDisk, mode, &counts);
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

int Refused(std::ostream& err, ProgressLine& progress, const std::string& path, bool decompress,
            platform::CompressionStatus result, int error)
{
    progress.Clear();
    err << "densora-cli: cannot " << (decompress ? "decompress " : "compress ") << EscapeField(path) << ": ";
    struct stat st {};
    platform::VolumeInfo volume;
    if (result == platform::CompressionStatus::NotRegular && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        err << "a symbolic link, which is never followed";
    else if (result == platform::CompressionStatus::Unsupported && platform::QueryVolume(path, volume) &&
             volume.supportsCompression)
        // ntfs-3g: folders switch, and files written into a compressed folder
        // are compressed, but an existing file keeps what it has.
        err << "the file system (" << volume.name << ") cannot switch an existing file, only folders";
    else
        err << CompressionReason(result);
    if (result == platform::CompressionStatus::Failed && error != 0)
        err << " (" << std::strerror(error) << ")";
    err << "\n";
    return kExitFailed;
}

int RunCompress(const Options& o, std::ostream& out, std::ostream& err, int stderrFd)
{
    const bool decompress = o.command == "decompress";
    const std::int32_t mode = decompress ? -1 : 1;
    ProgressLine progress(o.quiet ? -1 : stderrFd);
    for (const std::string& path : o.paths) {
        // A symbolic link is not followed, here as in the walk below it: it is
        // an entry of its own, which holds no data to compress.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            const int e = errno;
            progress.Clear();
            err << "densora-cli: cannot open " << EscapeField(path) << ": " << std::strerror(e) << "\n";
            return kExitUsage;
        }
        const std::string status = (decompress ? "Decompressing " : "Compressing ") + path + " ... ";
        progress.Show(status);
        std::int64_t size = 0;
        std::int64_t onDisk = 0;
        if (S_ISDIR(st.st_mode)) {
            const std::string folder = IncludeTrailingChar(path, '/');
            if (!platform::OpenDirectoryFollowing(AT_FDCWD, folder.c_str())) {
                const int e = errno;
                progress.Clear();
                err << "densora-cli: cannot open folder " << EscapeField(path) << ": " << std::strerror(e) << "\n";
                return kExitUsage;
            }
            // The folder's own setting is what its tree inherits: when that is
            // refused (no compression on this file system, a read-only mount)
            // nothing below can change either, and saying nothing would pass
            // for success.
            errno = 0;
            const platform::CompressionStatus own = platform::SetEntryCompression(folder, decompress);
            if (own != platform::CompressionStatus::Done)
                return Refused(err, progress, path, decompress, own, errno);
            // As in the window: failures further inside the tree are not reported.
            SwitchFolder(folder, mode, size, onDisk, progress, status);
        } else {
            errno = 0;
            const platform::CompressionStatus result = platform::SetEntryCompression(path, decompress);
            if (result != platform::CompressionStatus::Done)
                return Refused(err, progress, path, decompress, result, errno);
            if (!platform::MeasureFile(path, size, onDisk)) {
                const int e = errno;
                progress.Clear();
                err << "densora-cli: " << EscapeField(path) << " vanished after the change: " << std::strerror(e)
                    << "\n";
                return kExitFailed;
            }
        }
        progress.Clear();
        const auto texts = FormatSizePair(size, onDisk);
        out << EscapeField(path) << "    Size: " << texts.first << "    Compresed: " << texts.second
            << "    Ratio: " << SavingText(size, onDisk) << "\n";
        if (!Delivered(out, err))
            return kExitFailed;
    }
    return kExitOk;
}

} // namespace

std::string UsageText()
{
    return "Usage: densora-cli report [OPTION]... FOLDER\n"
           "       densora-cli compress [-q] PATH...\n"
           "       densora-cli decompress [-q] PATH...\n"
           "       densora-cli --help | --version\n"
           "\n"
           "report      lists every direct subfolder and file of FOLDER with its size, its\n"
           "            size on disk and the space saved, largest first, then the totals\n"
           "            and the folder's file system.\n"
           "compress    switches file based compression on for each file, or for each\n"
           "            folder and file of a folder's tree, and prints the new sizes.\n"
           "            A symbolic link is refused, and never followed inside a tree.\n"
           "decompress  switches it off again.\n"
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
           "\n"
           "Exit status: 0 success, 1 a compression was refused or the output could not be\n"
           "written, 2 bad arguments or a path that cannot be opened.\n";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd)
{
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
    // As the window does at start: where the process may read every folder
    // (CAP_DAC_READ_SEARCH permitted), it does, so the report is the same.
    // Before any thread starts, so the walkers inherit it.
    (void)EnableBackupPrivilege();
    if (o.command == "report") {
        if (o.paths.size() != 1)
            return UsageError(err, "report takes exactly one FOLDER");
        return RunReport(o, out, err, stderrFd);
    }
    if (o.command == "compress" || o.command == "decompress") {
        if (o.paths.empty())
            return UsageError(err, o.command + " needs at least one PATH");
        return RunCompress(o, out, err, stderrFd);
    }
    return UsageError(err, "unknown command '" + o.command + "'");
}

} // namespace densora::cli
