#include "cli/Report.h"

#include "cli/TextEscape.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/RowBuilder.h"
#include "scan/RowOrder.h"
#include "voxutils/text/SizeText.h"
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
#include <ostream>
#include <sstream>

namespace densora::cli {

namespace {

// Records go straight into a vector; the termination event runs on the
// worker itself, since the command line has no event loop to run it on.
class CollectingSink final : public TScanSink {
public:
    void SendItems(TNewItemBatch&& items) override
    {
        // Batches arrive while the scan runs, so the lock keeps an append from meeting Take on the
        // calling thread.
        std::lock_guard lock(mutex_);
        for (auto& item : items)
            rows_.push_back(MakeRow(*item));
    }
    void Synchronize(const std::function<void()>& fn) override { fn(); }

    // Moves the rows out instead of copying them; BuildReport calls this once, after WaitFor, so
    // that no batch is still to come.
    std::vector<ReportRow> Take()
    {
        std::lock_guard lock(mutex_);
        return std::move(rows_);
    }

private:
    std::mutex mutex_;
    std::vector<ReportRow> rows_;
};

// The line under the totals that says what was left out on request.
std::string PassedOverLine(const Report& r)
{
    // The empty string lets WriteText stream the result without a test of its own.
    if (r.passedOver == 0)
        return {};
    return "Left out on request (--exclude, --one-file-system): " + std::to_string(r.passedOver) +
           (r.passedOver == 1 ? " entry\n" : " entries\n");
}

// Column widths need every row's texts once; they are made again when the
// row is written rather than kept for a million rows. bytes: exact byte
// counts in place of the window's short texts.
void WriteText(const Report& r, bool bytes, std::ostream& out)
{
    const auto sizeOf = [&](const ReportRow& row, const ReportTexts& t) {
        return bytes ? std::to_string(row.size) : t.sizeText;
    };
    const auto diskOf = [&](const ReportRow& row, const ReportTexts& t) {
        return bytes ? std::to_string(row.onDisk) : t.onDiskText;
    };
    const auto total = [&](std::int64_t v) { return bytes ? std::to_string(v) : FormatByteSize(0, v); };
    std::size_t nameWidth = DisplayWidth("Name");
    std::size_t sizeWidth = DisplayWidth("Size");
    std::size_t diskWidth = DisplayWidth("Compresed");
    std::size_t ratioWidth = DisplayWidth("Ratio");
    for (const ReportRow& row : r.rows) {
        const ReportTexts t = TextsOf(row);
        nameWidth = std::max(nameWidth, DisplayWidth(EscapeField(row.name)));
        sizeWidth = std::max(sizeWidth, sizeOf(row, t).size());
        diskWidth = std::max(diskWidth, diskOf(row, t).size());
        ratioWidth = std::max(ratioWidth, t.ratioText.size());
    }
    out << "Path: " << EscapeField(r.folder) << "\n";
    out << Pad("Name", nameWidth, false) << "  " << Pad("Size", sizeWidth, true) << "  "
        << Pad("Compresed", diskWidth, true) << "  " << Pad("Ratio", ratioWidth, true) << "\n";
    std::string line;
    for (const ReportRow& row : r.rows) {
        const ReportTexts t = TextsOf(row);
        line = Pad(EscapeField(row.name), nameWidth, false);
        line += "  ";
        line += Pad(sizeOf(row, t), sizeWidth, true);
        line += "  ";
        line += Pad(diskOf(row, t), diskWidth, true);
        line += "  ";
        line += Pad(t.ratioText, ratioWidth, true);
        line += '\n';
        out << line;
    }
    out << "Size: " << total(r.totalSize) << "    Compressed: " << total(r.totalOnDisk)
        << "    Ratio: " << SavingText(r.totalSize, r.totalOnDisk) << "\n";
    out << GapLines(r);
    out << scan::FileSystemLine(r.fileSystem, r.supportsCompression) << "\n";
    out << PassedOverLine(r);
}

// Columns, in this order (documented in densora-cli(1)): kind (file, folder
// or total), name, size, on_disk, ratio (the saving in whole percent), state,
// compressed (0 or 1), then the window's texts for size, size on disk and
// ratio. The last line is the totals, with kind "total" and an empty name.
void WriteTsv(const Report& r, std::ostream& out)
{
    out << "kind\tname\tsize\ton_disk\tratio\tstate\tcompressed\tsize_text\ton_disk_text\tratio_text\n";
    std::string text;
    // Escaping the name keeps a tab or newline in it from adding a column or a record. Both ratio
    // fields come from the sizes passed in, so the total line's saving is computed from the sums,
    // not averaged over the rows.
    const auto line = [&](const char* kind, const std::string& name, std::int64_t size, std::int64_t onDisk, int state,
                          bool compressed, const std::string& sizeText, const std::string& onDiskText) {
        text = kind;
        text += "\t" + EscapeField(name) + "\t" + std::to_string(size) + "\t" + std::to_string(onDisk) + "\t" +
                std::to_string(SavingPercent(size, onDisk)) + "\t" + std::to_string(state) + "\t" +
                (compressed ? "1" : "0") + "\t" + sizeText + "\t" + onDiskText + "\t" + SavingText(size, onDisk) +
                "\n";
        out << text;
    };
    for (const ReportRow& row : r.rows) {
        const ReportTexts t = TextsOf(row);
        line(row.isFolder ? "folder" : "file", row.name, row.size, row.onDisk, row.state, row.compressed,
             t.sizeText, t.onDiskText);
    }
    line("total", "", r.totalSize, r.totalOnDisk, 0, false, FormatByteSize(0, r.totalSize),
         FormatByteSize(0, r.totalOnDisk));
}

void WriteJson(const Report& r, std::ostream& out)
{
    // A stream prints a bool as 1 or 0 by default, which JSON does not read as a boolean.
    const auto b = [](bool v) { return v ? "true" : "false"; };
    out << "{\n";
    out << "  \"folder\": " << JsonString(r.folder) << ",\n";
    out << "  \"file_system\": " << JsonString(r.fileSystem) << ",\n";
    out << "  \"supports_compression\": " << b(r.supportsCompression) << ",\n";
    out << "  \"total_size\": " << r.totalSize << ",\n";
    out << "  \"total_on_disk\": " << r.totalOnDisk << ",\n";
    out << "  \"total_size_text\": " << JsonString(FormatByteSize(0, r.totalSize)) << ",\n";
    out << "  \"total_on_disk_text\": " << JsonString(FormatByteSize(0, r.totalOnDisk)) << ",\n";
    out << "  \"ratio\": " << SavingPercent(r.totalSize, r.totalOnDisk) << ",\n";
    out << "  \"ratio_text\": " << JsonString(SavingText(r.totalSize, r.totalOnDisk)) << ",\n";
    out << "  \"one_file_system\": " << b(r.request.OneFileSystem) << ",\n";
    out << "  \"exclude\": [";
    // The separator precedes each item but the first, so an empty list gives [] and no comma
    // trails.
    for (std::size_t i = 0; i < r.request.Exclude.size(); ++i)
        out << (i == 0 ? "" : ", ") << JsonString(r.request.Exclude[i]);
    out << "],\n";
    out << "  \"passed_over\": " << r.passedOver << ",\n";
    out << "  \"exact\": " << b(r.Exact()) << ",\n";
    out << "  \"estimated_files\": " << r.estimatedFiles << ",\n";
    out << "  \"unreadable\": " << r.unreadableFolders << ",\n";
    out << "  \"unmeasured\": " << r.unmeasuredEntries << ",\n";
    // Without verbose the key is absent, not empty. The list holds the named gaps, so the counts
    // above may be higher.
    if (r.verbose) {
        out << "  \"unreadable_paths\": [";
        for (std::size_t i = 0; i < r.unreadable.size(); ++i)
            out << (i == 0 ? "" : ", ") << JsonString(r.unreadable[i].path);
        out << "],\n";
    }
    out << "  \"rows\": [";
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const ReportRow& row = r.rows[i];
        const ReportTexts t = TextsOf(row);
        out << (i == 0 ? "\n" : ",\n");
        out << "    {\"name\": " << JsonString(row.name) << ", \"size\": " << row.size
            << ", \"on_disk\": " << row.onDisk << ", \"size_text\": " << JsonString(t.sizeText)
            << ", \"on_disk_text\": " << JsonString(t.onDiskText)
            << ", \"ratio\": " << SavingPercent(row.size, row.onDisk) << ", \"ratio_text\": "
            << JsonString(t.ratioText) << ", \"state\": " << row.state << ", \"is_folder\": " << b(row.isFolder)
            << ", \"compressed\": " << b(row.compressed) << "}";
    }
    // No rows gives [] on one line; otherwise the bracket closes on a line of its own after the
    // last object.
    out << (r.rows.empty() ? "]\n" : "\n  ]\n");
    out << "}\n";
}

} // namespace

std::string GapLines(const Report& r)
{
    std::string out;
    if (r.unreadableFolders > 0)
        out += scan::UnreadableFoldersText(r.unreadableFolders) + "\n";
    if (r.unmeasuredEntries > 0)
        out += scan::UnmeasuredEntriesText(r.unmeasuredEntries) + "\n";
    if (!r.Exact())
        out += "Sizes on disk are estimates for " + scan::Counted(r.estimatedFiles, "file", "files") +
               " on btrfs (st_blocks): " + scan::kProbeMissing + "\n";
    if (r.verbose) {
        for (const TScanGaps::Named& n : r.unreadable)
            out += "  cannot read " + EscapeField(n.path) + ": " + std::strerror(n.error) + "\n";
        const std::int64_t named = static_cast<std::int64_t>(r.unreadable.size());
        if (r.unreadableFolders + r.unmeasuredEntries > named)
            out += "  (and " + std::to_string(r.unreadableFolders + r.unmeasuredEntries - named) + " more)\n";
    }
    return out;
}

ReportRow MakeRow(const TNewItemData& item)
{
    ReportRow row;
    row.name = item.Name;
    row.size = item.Size;
    row.onDisk = item.CompressedSize;
    row.state = scan::StateValue(item.Size, item.CompressedSize, item.Compressed, item.IsFolder);
    row.isFolder = item.IsFolder;
    row.compressed = item.Compressed;
    return row;
}

ReportTexts TextsOf(const ReportRow& row)
{
    scan::ColumnTexts texts = scan::ColumnTextsOf(row.size, row.onDisk);
    return ReportTexts{std::move(texts.size), std::move(texts.onDisk), std::move(texts.ratio)};
}

void SortRows(std::vector<ReportRow>& rows, int column, bool ascending)
{
    const std::size_t n = rows.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    if (column == 0) {
        // Captions compare as they are; nothing to parse.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const ReportRow& x = rows[a];
            const ReportRow& y = rows[b];
            const std::int32_t c = x.isFolder != y.isFolder ? (x.isFolder ? 1 : -1) : CompareCaptions(x.name, y.name);
            return ascending ? c < 0 : c > 0;
        });
    } else if (column >= 1 && column <= 3) {
        // Keys and positions side by side: a comparison reads 12 bytes in a
        // row, not two rows scattered over a million.
        struct Keyed {
            scan::ColumnKey key;
            std::uint32_t at;
        };
        std::vector<Keyed> keyed(n);
        for (std::size_t i = 0; i < n; ++i)
            keyed[i] = Keyed{scan::ColumnKeyOf(rows[i].size, rows[i].onDisk, column), static_cast<std::uint32_t>(i)};
        std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
            const int c = scan::CompareColumnKeys(a.key, b.key, column);
            return ascending ? c < 0 : c > 0;
        });
        for (std::size_t i = 0; i < n; ++i)
            order[i] = keyed[i].at;
    } else {
        return; // every row compares equal: the scan's order stands
    }
    // Put the rows in place by following the permutation's cycles, without a
    // second copy of a million rows.
    for (std::size_t start = 0; start < n; ++start) {
        if (order[start] == start)
            continue;
        ReportRow held = std::move(rows[start]);
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            rows[at] = std::move(rows[from]);
            order[at] = at;
            at = from;
        }
        rows[at] = std::move(held);
        order[at] = at;
    }
}

bool BuildReport(const std::string& folder, Report& report, const std::function<void(const TScan&)>& progress,
                 const TScanOptions& request, const TMeasureOptions& measure)
{
    const bool verbose = report.verbose;
    report = Report{};
    report.verbose = verbose;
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
    auto scan = TScan::Create(report.folder, sink, TScanSetup{nullptr, measure, request});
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
    std::ostringstream out;
    WriteReport(report, format, out, bytes);
    return std::move(out).str();
}

void WriteReport(const Report& report, ReportFormat format, std::ostream& out, bool bytes)
{
    // bytes matters to the text format alone; TSV and JSON carry the exact counts beside the short
    // texts in any case.
    switch (format) {
    case ReportFormat::Tsv: WriteTsv(report, out); return;
    case ReportFormat::Json: WriteJson(report, out); return;
    case ReportFormat::Text: break;
    }
    WriteText(report, bytes, out);
}

} // namespace densora::cli
