#include "cli/Report.h"

#include "cli/TextEscape.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/RowOrder.h"
#include "voxutils/SizeText.h"
#include "voxutils/VoxUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace densora::cli {

namespace {

// Records go straight into a vector; the termination event runs on the
// worker itself, since the command line has no event loop to run it on.
class CollectingSink final : public TScanSink {
public:
    void SendItems(TNewItemBatch&& items) override
    {
        std::lock_guard lock(mutex_);
        for (auto& item : items)
            rows_.push_back(MakeRow(*item));
    }
    void Synchronize(const std::function<void()>& fn) override { fn(); }

    std::vector<ReportRow> Take()
    {
        std::lock_guard lock(mutex_);
        return std::move(rows_);
    }

private:
    std::mutex mutex_;
    std::vector<ReportRow> rows_;
};

std::string Pad(const std::string& text, std::size_t width, bool right)
{
    const std::size_t w = DisplayWidth(text);
    if (w >= width)
        return text;
    const std::string fill(width - w, ' ');
    return right ? fill + text : text + fill;
}

std::string FormatText(const Report& r)
{
    std::vector<std::string> names;
    std::size_t nameWidth = DisplayWidth("Name");
    std::size_t sizeWidth = DisplayWidth("Size");
    std::size_t diskWidth = DisplayWidth("Compresed");
    std::size_t ratioWidth = DisplayWidth("Ratio");
    for (const ReportRow& row : r.rows) {
        names.push_back(EscapeField(row.name));
        nameWidth = std::max(nameWidth, DisplayWidth(names.back()));
        sizeWidth = std::max(sizeWidth, row.sizeText.size());
        diskWidth = std::max(diskWidth, row.onDiskText.size());
        ratioWidth = std::max(ratioWidth, row.ratioText.size());
    }
    std::string out = "Path: " + EscapeField(r.folder) + "\n";
    out += Pad("Name", nameWidth, false) + "  " + Pad("Size", sizeWidth, true) + "  " +
           Pad("Compresed", diskWidth, true) + "  " + Pad("Ratio", ratioWidth, true) + "\n";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ReportRow& row = r.rows[i];
        out += Pad(names[i], nameWidth, false) + "  " + Pad(row.sizeText, sizeWidth, true) + "  " +
               Pad(row.onDiskText, diskWidth, true) + "  " + Pad(row.ratioText, ratioWidth, true) + "\n";
    }
    out += "Size: " + FormatByteSize(0, r.totalSize) + "    Compressed: " + FormatByteSize(0, r.totalOnDisk) +
           "    Ratio: " + SavingText(r.totalSize, r.totalOnDisk) + "\n";
    out += GapLines(r);
    out += FileSystemLine(r.fileSystem, r.supportsCompression) + "\n";
    return out;
}

std::string FormatTsv(const Report& r)
{
    std::string out = "Name\tSize\tCompresed\tRatio\n";
    for (const ReportRow& row : r.rows)
        out += EscapeField(row.name) + "\t" + row.sizeText + "\t" + row.onDiskText + "\t" + row.ratioText + "\n";
    return out;
}

std::string FormatJson(const Report& r)
{
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    std::string out = "{\n";
    out += "  \"folder\": " + JsonString(r.folder) + ",\n";
    out += "  \"file_system\": " + JsonString(r.fileSystem) + ",\n";
    out += "  \"supports_compression\": " + b(r.supportsCompression) + ",\n";
    out += "  \"total_size\": " + std::to_string(r.totalSize) + ",\n";
    out += "  \"total_on_disk\": " + std::to_string(r.totalOnDisk) + ",\n";
    out += "  \"total_size_text\": " + JsonString(FormatByteSize(0, r.totalSize)) + ",\n";
    out += "  \"total_on_disk_text\": " + JsonString(FormatByteSize(0, r.totalOnDisk)) + ",\n";
    out += "  \"ratio_text\": " + JsonString(SavingText(r.totalSize, r.totalOnDisk)) + ",\n";
    out += "  \"exact\": " + b(r.Exact()) + ",\n";
    out += "  \"estimated_files\": " + std::to_string(r.estimatedFiles) + ",\n";
    out += "  \"unreadable\": " + std::to_string(r.unreadableFolders) + ",\n";
    out += "  \"unmeasured\": " + std::to_string(r.unmeasuredEntries) + ",\n";
    if (r.verbose) {
        out += "  \"unreadable_paths\": [";
        for (std::size_t i = 0; i < r.unreadable.size(); ++i)
            out += (i == 0 ? "" : ", ") + JsonString(r.unreadable[i].path);
        out += "],\n";
    }
    out += "  \"rows\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ReportRow& row = r.rows[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": " + JsonString(row.name) + ", \"size\": " + std::to_string(row.size) +
               ", \"on_disk\": " + std::to_string(row.onDisk) + ", \"size_text\": " + JsonString(row.sizeText) +
               ", \"on_disk_text\": " + JsonString(row.onDiskText) + ", \"ratio_text\": " +
               JsonString(row.ratioText) + ", \"state\": " + std::to_string(row.state) +
               ", \"is_folder\": " + b(row.isFolder) + ", \"compressed\": " + b(row.compressed) + "}";
    }
    out += r.rows.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

std::string Counted(std::int64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string GapLines(const Report& r)
{
    std::string out;
    if (r.unreadableFolders > 0)
        out += Counted(r.unreadableFolders, "folder", "folders") + " could not be read\n";
    if (r.unmeasuredEntries > 0)
        out += Counted(r.unmeasuredEntries, "entry", "entries") + " could not be measured\n";
    if (!r.Exact())
        out += "Sizes on disk are estimates for " + Counted(r.estimatedFiles, "file", "files") +
               " on btrfs (st_blocks): the size helper densora-btrfs-probe is missing or lacks its capability\n";
    if (r.verbose) {
        for (const TScanGaps::Named& n : r.unreadable)
            out += "  cannot read " + EscapeField(n.path) + ": " + std::strerror(n.error) + "\n";
        const std::int64_t named = static_cast<std::int64_t>(r.unreadable.size());
        if (r.unreadableFolders + r.unmeasuredEntries > named)
            out += "  (and " + std::to_string(r.unreadableFolders + r.unmeasuredEntries - named) + " more)\n";
    }
    return out;
}

int StateValue(std::int64_t size, std::int64_t onDisk, bool compressed, bool isFolder)
{
    int state = compressed ? 2 : (size > onDisk ? 1 : 0);
    if (isFolder)
        state += 4;
    return state;
}

ReportRow MakeRow(const TNewItemData& item)
{
    ReportRow row;
    row.name = item.Name;
    row.size = item.Size;
    row.onDisk = item.CompressedSize;
    auto texts = FormatSizePair(item.Size, item.CompressedSize);
    row.sizeText = std::move(texts.first);
    row.onDiskText = std::move(texts.second);
    row.ratioText = SavingText(item.Size, item.CompressedSize);
    row.state = StateValue(item.Size, item.CompressedSize, item.Compressed, item.IsFolder);
    row.isFolder = item.IsFolder;
    row.compressed = item.Compressed;
    return row;
}

void SortRows(std::vector<ReportRow>& rows, int column, bool ascending)
{
    std::vector<TRowTexts> texts;
    texts.reserve(rows.size());
    for (const ReportRow& r : rows)
        texts.push_back(TRowTexts{r.name, r.sizeText, r.onDiskText, r.ratioText, r.isFolder});
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::int32_t c = ListCompareRows(texts[a], texts[b], column);
        return ascending ? c < 0 : c > 0;
    });
    std::vector<ReportRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

std::string FileSystemLine(const std::string& name, bool supportsCompression)
{
    return std::string("File System") + ": " + name + "    (" +
           (supportsCompression ? "Supports file based compression" : "Doesn't support file based compression!!") +
           ")";
}

bool BuildReport(const std::string& folder, Report& report, const std::function<void(const TScan&)>& progress)
{
    const bool verbose = report.verbose;
    report = Report{};
    report.verbose = verbose;
    report.folder = IncludeTrailingChar(folder, '/');
    {
        // Say so plainly instead of printing an empty list for a typo. A
        // folder that may be listed but not searched (read without execute
        // permission) shows names whose sizes cannot be had: no report either.
        const platform::UniqueFd fd = platform::OpenDirectoryFollowing(AT_FDCWD, report.folder.c_str());
        struct stat self {};
        if (!fd || ::fstatat(fd.get(), ".", &self, 0) != 0)
            return false;
    }
    platform::VolumeInfo volume;
    if (platform::QueryVolume(report.folder, volume)) {
        report.fileSystem = volume.name;
        report.supportsCompression = volume.supportsCompression;
    }

    auto sink = std::make_shared<CollectingSink>();
    auto scan = TScan::Create(report.folder, sink);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    scan->SetOnTerminate([&] {
        report.totalSize = scan->TotalSize();
        report.totalOnDisk = scan->TotalCompressedSize();
        const TScanGaps& gaps = scan->Gaps();
        report.unreadableFolders = gaps.UnreadableFolders.load();
        report.unmeasuredEntries = gaps.UnmeasuredEntries.load();
        report.estimatedFiles = gaps.EstimatedFiles.load();
        report.unreadable = gaps.Names();
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
    });
    scan->Resume();
    if (progress) {
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            lock.unlock();
            progress(*scan);
            lock.lock();
        }
    }
    scan->WaitFor();
    report.rows = sink->Take();
    return true;
}

std::string FormatReport(const Report& report, ReportFormat format)
{
    switch (format) {
    case ReportFormat::Tsv: return FormatTsv(report);
    case ReportFormat::Json: return FormatJson(report);
    case ReportFormat::Text: break;
    }
    return FormatText(report);
}

} // namespace densora::cli
