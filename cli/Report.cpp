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

// The line under the totals that says what was left out on request.
std::string PassedOverLine(const Report& r)
{
    if (r.passedOver == 0)
        return {};
    return "Left out on request (--exclude, --one-file-system): " + std::to_string(r.passedOver) +
           (r.passedOver == 1 ? " entry\n" : " entries\n");
}

// bytes: exact byte counts in place of the window's short texts.
std::string FormatText(const Report& r, bool bytes)
{
    const auto sizeOf = [&](const ReportRow& row) { return bytes ? std::to_string(row.size) : row.sizeText; };
    const auto diskOf = [&](const ReportRow& row) { return bytes ? std::to_string(row.onDisk) : row.onDiskText; };
    const auto total = [&](std::int64_t v) { return bytes ? std::to_string(v) : FormatByteSize(0, v); };
    std::vector<std::string> names;
    std::size_t nameWidth = DisplayWidth("Name");
    std::size_t sizeWidth = DisplayWidth("Size");
    std::size_t diskWidth = DisplayWidth("Compresed");
    std::size_t ratioWidth = DisplayWidth("Ratio");
    for (const ReportRow& row : r.rows) {
        names.push_back(EscapeField(row.name));
        nameWidth = std::max(nameWidth, DisplayWidth(names.back()));
        sizeWidth = std::max(sizeWidth, sizeOf(row).size());
        diskWidth = std::max(diskWidth, diskOf(row).size());
        ratioWidth = std::max(ratioWidth, row.ratioText.size());
    }
    std::string out = "Path: " + EscapeField(r.folder) + "\n";
    out += Pad("Name", nameWidth, false) + "  " + Pad("Size", sizeWidth, true) + "  " +
           Pad("Compresed", diskWidth, true) + "  " + Pad("Ratio", ratioWidth, true) + "\n";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ReportRow& row = r.rows[i];
        out += Pad(names[i], nameWidth, false) + "  " + Pad(sizeOf(row), sizeWidth, true) + "  " +
               Pad(diskOf(row), diskWidth, true) + "  " + Pad(row.ratioText, ratioWidth, true) + "\n";
    }
    out += "Size: " + total(r.totalSize) + "    Compressed: " + total(r.totalOnDisk) +
           "    Ratio: " + SavingText(r.totalSize, r.totalOnDisk) + "\n";
    out += FileSystemLine(r.fileSystem, r.supportsCompression) + "\n";
    return out + PassedOverLine(r);
}

// Columns, in this order (documented in densora-cli(1)): kind (file, folder
// or total), name, size, on_disk, ratio (the saving in whole percent), state,
// compressed (0 or 1), then the window's texts for size, size on disk and
// ratio. The last line is the totals, with kind "total" and an empty name.
std::string FormatTsv(const Report& r)
{
    std::string out = "kind\tname\tsize\ton_disk\tratio\tstate\tcompressed\tsize_text\ton_disk_text\tratio_text\n";
    const auto line = [&](const char* kind, const std::string& name, std::int64_t size, std::int64_t onDisk, int state,
                          bool compressed, const std::string& sizeText, const std::string& onDiskText) {
        out += std::string(kind) + "\t" + EscapeField(name) + "\t" + std::to_string(size) + "\t" +
               std::to_string(onDisk) + "\t" + std::to_string(SavingPercent(size, onDisk)) + "\t" +
               std::to_string(state) + "\t" + (compressed ? "1" : "0") + "\t" + sizeText + "\t" + onDiskText +
               "\t" + SavingText(size, onDisk) + "\n";
    };
    for (const ReportRow& row : r.rows)
        line(row.isFolder ? "folder" : "file", row.name, row.size, row.onDisk, row.state, row.compressed,
             row.sizeText, row.onDiskText);
    line("total", "", r.totalSize, r.totalOnDisk, 0, false, FormatByteSize(0, r.totalSize),
         FormatByteSize(0, r.totalOnDisk));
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
    out += "  \"ratio\": " + std::to_string(SavingPercent(r.totalSize, r.totalOnDisk)) + ",\n";
    out += "  \"ratio_text\": " + JsonString(SavingText(r.totalSize, r.totalOnDisk)) + ",\n";
    out += "  \"one_file_system\": " + b(r.request.OneFileSystem) + ",\n";
    out += "  \"exclude\": [";
    for (std::size_t i = 0; i < r.request.Exclude.size(); ++i)
        out += (i == 0 ? "" : ", ") + JsonString(r.request.Exclude[i]);
    out += "],\n";
    out += "  \"passed_over\": " + std::to_string(r.passedOver) + ",\n";
    out += "  \"rows\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ReportRow& row = r.rows[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": " + JsonString(row.name) + ", \"size\": " + std::to_string(row.size) +
               ", \"on_disk\": " + std::to_string(row.onDisk) + ", \"size_text\": " + JsonString(row.sizeText) +
               ", \"on_disk_text\": " + JsonString(row.onDiskText) +
               ", \"ratio\": " + std::to_string(SavingPercent(row.size, row.onDisk)) + ", \"ratio_text\": " +
               JsonString(row.ratioText) + ", \"state\": " + std::to_string(row.state) +
               ", \"is_folder\": " + b(row.isFolder) + ", \"compressed\": " + b(row.compressed) + "}";
    }
    out += r.rows.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

} // namespace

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

bool BuildReport(const std::string& folder, Report& report, const std::function<void(const TScan&)>& progress,
                 const TScanOptions& request)
{
    report = Report{};
    report.request = request;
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
    scan->SetOptions(request);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    scan->SetOnTerminate([&] {
        report.totalSize = scan->TotalSize();
        report.totalOnDisk = scan->TotalCompressedSize();
        report.passedOver = scan->PassedOver();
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

std::string FormatReport(const Report& report, ReportFormat format, bool bytes)
{
    switch (format) {
    case ReportFormat::Tsv: return FormatTsv(report);
    case ReportFormat::Json: return FormatJson(report);
    case ReportFormat::Text: break;
    }
    return FormatText(report, bytes);
}

} // namespace densora::cli
