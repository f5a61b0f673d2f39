#include "report/Report.h"

#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "report/RowBuilder.h"
#include "report/RowOrder.h"
#include "report/TextEscape.h"
#include "voxutils/text/SizeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <sstream>

namespace densora::report {

namespace {

// The worker only queues its batches here; the report's own thread, idle
// while the scan runs, turns them into rows, so the worker goes back to the
// walk at once. The termination event runs on the worker itself, since the
// command line has no event loop to run it on.
class CollectingSink final : public TScanSink {
public:
    void SendItems(TNewItemBatch&& items) override
    {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(items));
            wake = waiting_;
        }
        if (wake)
            cv_.notify_one();
    }
    void Synchronize(const std::function<void()>& fn) override { fn(); }

    // After the scan's last batch (from its termination event).
    void Finish()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        cv_.notify_one();
    }

    // Moves what has arrived into rows, waiting up to `wait` when nothing
    // has. False once the scan has finished and every batch is in rows.
    bool Collect(std::vector<ReportRow>& rows, std::chrono::milliseconds wait)
    {
        std::deque<TNewItemBatch> batches;
        bool finished;
        {
            std::unique_lock lock(mutex_);
            waiting_ = true;
            cv_.wait_for(lock, wait, [&] { return finished_ || !pending_.empty(); });
            waiting_ = false;
            batches.swap(pending_);
            finished = finished_;
        }
        for (TNewItemBatch& batch : batches) {
            for (const auto& item : batch)
                rows.push_back(MakeRow(*item));
            TNewItemBatch().swap(batch);
        }
        return !(finished && batches.empty());
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TNewItemBatch> pending_;
    bool waiting_ = false;
    bool finished_ = false;
};

// The line under the totals that says what was left out on request.
std::string PassedOverLine(const Report& r)
{
    if (r.passedOver == 0)
        return {};
    return "Left out on request (--exclude, --one-file-system): " + std::to_string(r.passedOver) +
           (r.passedOver == 1 ? " entry\n" : " entries\n");
}

constexpr const char* kUnitWords[] = {"Bytes", "KB", "MB", "GB", "TB"};
constexpr const char* kSiUnitWords[] = {"Bytes", "kB", "MB", "GB", "TB"};

std::size_t DigitsOf(std::int64_t v) noexcept
{
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

void AppendNumber(std::string& out, std::int64_t v)
{
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendPadding(std::string& out, std::size_t width, std::size_t used)
{
    if (used < width)
        out.append(width - used, ' ');
}

// Most names are printable ASCII without a backslash: escaping leaves them
// as they are and each byte is one column.
bool PlainName(const std::string& name) noexcept
{
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '\\')
            return false;
    }
    return true;
}

std::size_t NameWidth(const std::string& name)
{
    return PlainName(name) ? name.size() : DisplayWidth(EscapeField(name));
}

// Calls f for each row in the report's order. Rows in sorted order lie
// scattered over a large array: the ones a few steps ahead are fetched
// early, so that waiting for memory overlaps instead of adding up.
template <class F>
void ForEachRow(const Report& r, F&& f)
{
    if (r.order.size() != r.rows.size()) {
        for (const ReportRow& row : r.rows)
            f(row);
        return;
    }
    constexpr std::size_t kAhead = 16;
    const std::size_t n = r.order.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            const char* ahead = reinterpret_cast<const char*>(&r.rows[r.order[i + kAhead]]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(ReportRow) - 1);
        }
        f(r.rows[r.order[i]]);
    }
}

// Column widths need every row's figures once; the texts are made only when
// the row is written, straight into one output buffer, rather than kept for
// a million rows. bytes: exact byte counts in place of the window's short texts.
void WriteText(const Report& r, const OutputStyle& style, std::ostream& out)
{
    const bool bytes = style.bytes;
    const std::int64_t base = style.si ? 1000 : 1024;
    const char* const* unitWords = style.si ? kSiUnitWords : kUnitWords;
    const auto total = [&](std::int64_t v) { return SizeText(v, style); };
    std::size_t nameWidth = DisplayWidth("Name");
    std::size_t sizeWidth = DisplayWidth("Size");
    std::size_t diskWidth = DisplayWidth("Compresed");
    std::size_t ratioWidth = DisplayWidth("Ratio");
    for (const ReportRow& row : r.rows) {
        nameWidth = std::max(nameWidth, NameWidth(row.name));
        if (bytes) {
            sizeWidth = std::max(sizeWidth, DigitsOf(row.size));
            diskWidth = std::max(diskWidth, DigitsOf(row.onDisk));
        } else {
            const SizeFigures f = FiguresOf(row.size, row.onDisk, base);
            const std::size_t unit = std::strlen(unitWords[f.unit]) + 1;
            sizeWidth = std::max(sizeWidth, DigitsOf(f.size) + unit);
            diskWidth = std::max(diskWidth, DigitsOf(f.other) + unit);
        }
        // A saving between 0 and 100 % is never wider than the caption;
        // only a row larger on disk than its size can be.
        if (row.onDisk > row.size)
            ratioWidth = std::max(ratioWidth, DigitsOf(QuickSavingPercent(row.size, row.onDisk)) + 2);
    }
    out << "Path: " << EscapeField(r.folder) << "\n";
    out << Pad("Name", nameWidth, false) << "  " << Pad("Size", sizeWidth, true) << "  "
        << Pad("Compresed", diskWidth, true) << "  " << Pad("Ratio", ratioWidth, true) << "\n";
    std::string buffer;
    constexpr std::size_t kFlushAt = 1 << 16;
    buffer.reserve(kFlushAt + 512);
    std::string text; // a figure's text, for its width before it is written
    const auto right = [&](const std::string& t, std::size_t width) {
        AppendPadding(buffer, width, t.size());
        buffer += t;
    };
    ForEachRow(r, [&](const ReportRow& row) {
        if (PlainName(row.name)) {
            buffer += row.name;
            AppendPadding(buffer, nameWidth, row.name.size());
        } else {
            const std::string name = EscapeField(row.name);
            buffer += name;
            AppendPadding(buffer, nameWidth, DisplayWidth(name));
        }
        buffer += "  ";
        if (bytes) {
            text.clear();
            AppendNumber(text, row.size);
            right(text, sizeWidth);
            buffer += "  ";
            text.clear();
            AppendNumber(text, row.onDisk);
            right(text, diskWidth);
        } else {
            const SizeFigures f = FiguresOf(row.size, row.onDisk, base);
            text.clear();
            AppendNumber(text, f.size);
            text += ' ';
            text += unitWords[f.unit];
            right(text, sizeWidth);
            buffer += "  ";
            text.clear();
            AppendNumber(text, f.other);
            text += ' ';
            text += unitWords[f.unit];
            right(text, diskWidth);
        }
        buffer += "  ";
        text.clear();
        AppendNumber(text, QuickSavingPercent(row.size, row.onDisk));
        text += " %";
        right(text, ratioWidth);
        buffer += '\n';
        if (buffer.size() >= kFlushAt) {
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            buffer.clear();
        }
    });
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out << "Size: " << total(r.totalSize) << "    Compressed: " << total(r.totalOnDisk)
        << "    Ratio: " << SavingText(r.totalSize, r.totalOnDisk) << "\n";
    out << GapLines(r);
    out << FileSystemLine(r.fileSystem, r.supportsCompression) << "\n";
    out << PassedOverLine(r);
}

// Columns, in this order (documented in densora-cli(1)): kind (file, folder
// or total), name, size, on_disk, ratio (the saving in whole percent), state,
// compressed (0 or 1), then the window's texts for size, size on disk and
// ratio, and with several folders the folder. The last line of a folder is
// its totals, with kind "total" and an empty name.
void WriteTsv(const Report& r, const OutputStyle& style, std::ostream& out)
{
    if (style.header)
        out << TsvHeader(style.folderColumn);
    const std::string folderCell = style.folderColumn ? "\t" + EscapeField(r.folder) : std::string();
    const std::int64_t base = style.si ? 1000 : 1024;
    const char* const* unitWords = style.si ? kSiUnitWords : kUnitWords;
    std::string buffer;
    constexpr std::size_t kFlushAt = 1 << 16;
    buffer.reserve(kFlushAt + 512);
    const auto line = [&](const char* kind, const std::string& name, std::int64_t size, std::int64_t onDisk, int state,
                          bool compressed, const std::string& sizeText, const std::string& onDiskText) {
        const std::int64_t percent = QuickSavingPercent(size, onDisk);
        buffer += kind;
        buffer += '\t';
        buffer += PlainName(name) ? name : EscapeField(name);
        for (const std::int64_t v : {size, onDisk, percent, static_cast<std::int64_t>(state)}) {
            buffer += '\t';
            AppendNumber(buffer, v);
        }
        buffer += compressed ? "\t1\t" : "\t0\t";
        buffer += sizeText;
        buffer += '\t';
        buffer += onDiskText;
        buffer += '\t';
        AppendNumber(buffer, percent);
        buffer += " %";
        buffer += folderCell;
        buffer += '\n';
        if (buffer.size() >= kFlushAt) {
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            buffer.clear();
        }
    };
    std::string sizeText;
    std::string onDiskText;
    ForEachRow(r, [&](const ReportRow& row) {
        sizeText.clear();
        onDiskText.clear();
        if (style.bytes) {
            AppendNumber(sizeText, row.size);
            AppendNumber(onDiskText, row.onDisk);
        } else {
            const SizeFigures f = FiguresOf(row.size, row.onDisk, base);
            AppendNumber(sizeText, f.size);
            sizeText += ' ';
            sizeText += unitWords[f.unit];
            AppendNumber(onDiskText, f.other);
            onDiskText += ' ';
            onDiskText += unitWords[f.unit];
        }
        line(row.isFolder ? "folder" : "file", row.name, row.size, row.onDisk, row.state, row.compressed, sizeText,
             onDiskText);
    });
    line("total", "", r.totalSize, r.totalOnDisk, 0, false, SizeText(r.totalSize, style),
         SizeText(r.totalOnDisk, style));
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

void WriteJson(const Report& r, const OutputStyle& style, std::ostream& out)
{
    const auto b = [](bool v) { return v ? "true" : "false"; };
    out << "{\n";
    out << "  " << JsonNameFields("folder", r.folder, ",\n  ") << ",\n";
    out << "  \"file_system\": " << JsonString(r.fileSystem) << ",\n";
    out << "  \"supports_compression\": " << b(r.supportsCompression) << ",\n";
    out << "  \"total_size\": " << r.totalSize << ",\n";
    out << "  \"total_on_disk\": " << r.totalOnDisk << ",\n";
    out << "  \"total_size_text\": " << JsonString(SizeText(r.totalSize, style)) << ",\n";
    out << "  \"total_on_disk_text\": " << JsonString(SizeText(r.totalOnDisk, style)) << ",\n";
    out << "  \"ratio\": " << SavingPercent(r.totalSize, r.totalOnDisk) << ",\n";
    out << "  \"ratio_text\": " << JsonString(SavingText(r.totalSize, r.totalOnDisk)) << ",\n";
    out << "  \"one_file_system\": " << b(r.request.OneFileSystem) << ",\n";
    out << "  \"exclude\": [";
    for (std::size_t i = 0; i < r.request.Exclude.size(); ++i)
        out << (i == 0 ? "" : ", ") << JsonString(r.request.Exclude[i]);
    out << "],\n";
    out << "  \"passed_over\": " << r.passedOver << ",\n";
    out << "  \"exact\": " << b(r.Exact()) << ",\n";
    out << "  \"estimated_files\": " << r.estimatedFiles << ",\n";
    out << "  \"estimate_reasons\": [";
    if (r.estimatedFiles > 0) {
        const std::vector<std::string> reasons = EstimateReasonTexts(r.estimateReasons);
        for (std::size_t i = 0; i < reasons.size(); ++i)
            out << (i == 0 ? "" : ", ") << JsonString(reasons[i]);
    }
    out << "],\n";
    out << "  \"unsettled_files\": " << r.unsettledFiles << ",\n";
    out << "  \"unreadable\": " << r.unreadableFolders << ",\n";
    out << "  \"unmeasured\": " << r.unmeasuredEntries << ",\n";
    if (r.verbose) {
        out << "  \"unreadable_paths\": [";
        for (std::size_t i = 0; i < r.unreadable.size(); ++i)
            out << (i == 0 ? "" : ", ") << JsonString(r.unreadable[i].path);
        out << "],\n";
        // The same paths losslessly, where one is not UTF-8: in the same
        // order, null for those the list above holds exactly.
        const bool lossy = std::any_of(r.unreadable.begin(), r.unreadable.end(),
                                       [](const TScanGaps::Named& n) { return !ValidUtf8(n.path); });
        if (lossy) {
            out << "  \"unreadable_paths_bytes\": [";
            for (std::size_t i = 0; i < r.unreadable.size(); ++i)
                out << (i == 0 ? "" : ", ")
                    << (ValidUtf8(r.unreadable[i].path) ? std::string("null")
                                                        : "\"" + Base64(r.unreadable[i].path) + "\"");
            out << "],\n";
        }
    }
    out << "  \"rows\": [";
    std::size_t i = 0;
    ForEachRow(r, [&](const ReportRow& row) {
        const ReportTexts t = TextsOf(row, style);
        out << (i++ == 0 ? "\n" : ",\n");
        out << "    {" << JsonNameFields("name", row.name) << ", \"size\": " << row.size
            << ", \"on_disk\": " << row.onDisk << ", \"size_text\": " << JsonString(t.sizeText)
            << ", \"on_disk_text\": " << JsonString(t.onDiskText)
            << ", \"ratio\": " << SavingPercent(row.size, row.onDisk) << ", \"ratio_text\": " << JsonString(t.ratioText)
            << ", \"state\": " << row.state << ", \"is_folder\": " << b(row.isFolder)
            << ", \"compressed\": " << b(row.compressed) << "}";
    });
    out << (r.rows.empty() ? "]\n" : "\n  ]\n");
    out << "}";
}

// The key of one figure column as one number that orders as the window's
// keys compare: the same key, so the report and the list agree.
std::uint64_t KeyOf(const ReportRow& row, int column)
{
    return OrderedKey(ColumnKeyOf(row.size, row.onDisk, column), column);
}

} // namespace

std::string GapLines(const Report& r)
{
    std::string out;
    if (r.unreadableFolders > 0)
        out += UnreadableFoldersText(r.unreadableFolders) + "\n";
    if (r.unmeasuredEntries > 0)
        out += UnmeasuredEntriesText(r.unmeasuredEntries) + "\n";
    if (r.unshownRows > 0)
        out += UnshownRowsText(r.unshownRows) + "\n";
    if (r.estimatedFiles > 0)
        out += "Sizes on disk are estimates for " + Counted(r.estimatedFiles, "file", "files") +
               " on btrfs (st_blocks): " + EstimateReasonsText(r.estimateReasons) + "\n";
    if (r.unsettledFiles > 0)
        out += "Sizes on disk are estimates for " + Counted(r.unsettledFiles, "file", "files") + ": " + kUnsettledNote +
               "\n";
    if (r.verbose) {
        for (const TScanGaps::Named& n : r.unreadable)
            out += "  cannot read " + EscapeField(n.path) + ": " + std::strerror(n.error) + "\n";
        const std::int64_t named = static_cast<std::int64_t>(r.unreadable.size());
        if (r.unreadableFolders + r.unmeasuredEntries > named)
            out += "  (and " + std::to_string(r.unreadableFolders + r.unmeasuredEntries - named) + " more)\n";
        if (r.unreadableFolders > 0 && !r.readsEverything)
            out += std::string("  (") + kReadsAsUserNote + ")\n";
    }
    return out;
}

ReportRow MakeRow(const TNewItemData& item)
{
    ReportRow row;
    row.name = item.Name;
    row.size = item.Size;
    row.onDisk = item.CompressedSize;
    row.state = StateValue(item.Size, item.CompressedSize, item.Compressed, item.IsFolder);
    row.isFolder = item.IsFolder;
    row.compressed = item.Compressed;
    return row;
}

std::string SizeText(std::int64_t bytes, const OutputStyle& style)
{
    if (style.bytes)
        return std::to_string(bytes);
    return style.si ? FormatByteSizeSi(0, bytes) : FormatByteSize(0, bytes);
}

std::pair<std::string, std::string> SizePairText(std::int64_t size, std::int64_t other, const OutputStyle& style)
{
    if (style.bytes)
        return {std::to_string(size), std::to_string(other)};
    return style.si ? FormatSizePairSi(size, other) : FormatSizePair(size, other);
}

std::string TsvHeader(bool folderColumn)
{
    return std::string("kind\tname\tsize\ton_disk\tratio\tstate\tcompressed\tsize_text\ton_disk_text\tratio_text") +
           (folderColumn ? "\tfolder\n" : "\n");
}

ReportTexts TextsOf(const ReportRow& row, const OutputStyle& style)
{
    if (!style.bytes && !style.si)
        return TextsOf(row);
    auto texts = SizePairText(row.size, row.onDisk, style);
    return ReportTexts{std::move(texts.first), std::move(texts.second), SavingText(row.size, row.onDisk)};
}

ReportTexts TextsOf(const ReportRow& row)
{
    ColumnTexts texts = ColumnTextsOf(row.size, row.onDisk);
    return ReportTexts{std::move(texts.size), std::move(texts.onDisk), std::move(texts.ratio)};
}

std::vector<std::uint32_t> SortedOrder(const std::vector<ReportRow>& rows, int column, bool ascending)
{
    const std::size_t n = rows.size();
    std::vector<std::uint32_t> order;
    if (column == 0) {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        // Captions compare as they are; nothing to parse.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const ReportRow& x = rows[a];
            const ReportRow& y = rows[b];
            const std::int32_t c = x.isFolder != y.isFolder ? (x.isFolder ? 1 : -1) : CompareCaptions(x.name, y.name);
            return ascending ? c < 0 : c > 0;
        });
    } else if (column >= 1 && column <= 3) {
        // The keys once, 8 bytes a row, then the positions sorted by them a
        // 16-bit digit at a time from the lowest (a digit no two keys differ
        // in is passed over): no comparison reads a text or a row, and each
        // pass keeps the order of the one before, so equal rows keep the
        // scan's order either way.
        std::vector<std::uint64_t> keys(n);
        std::uint64_t differ = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = KeyOf(rows[i], column);
            keys[i] = ascending ? k : ~k;
            differ |= keys[i] ^ keys[0];
        }
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        // A few rows: a plain stable sort, without the digits' tables.
        if (n < 4096) {
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
            return order;
        }
        std::vector<std::uint32_t> moved;
        std::vector<std::size_t> starts;
        for (unsigned shift = 0; shift < 64; shift += 16) {
            if (((differ >> shift) & 0xFFFF) == 0)
                continue;
            if (moved.empty()) {
                moved.resize(n);
                starts.resize(0x10001);
            }
            std::fill(starts.begin(), starts.end(), 0);
            for (const std::uint32_t at : order)
                ++starts[((keys[at] >> shift) & 0xFFFF) + 1];
            for (std::size_t d = 1; d < starts.size(); ++d)
                starts[d] += starts[d - 1];
            for (const std::uint32_t at : order)
                moved[starts[(keys[at] >> shift) & 0xFFFF]++] = at;
            order.swap(moved);
        }
    }
    return order; // empty for any other column: every row compares equal
}

void SortRows(std::vector<ReportRow>& rows, int column, bool ascending)
{
    std::vector<std::uint32_t> order = SortedOrder(rows, column, ascending);
    const std::size_t n = order.size();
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
            order[at] = static_cast<std::uint32_t>(at);
            at = from;
        }
        rows[at] = std::move(held);
        order[at] = static_cast<std::uint32_t>(at);
    }
}

void SortReport(Report& report, int column, bool ascending)
{
    report.order = SortedOrder(report.rows, column, ascending);
}

bool BuildReport(const std::string& folder, Report& report, const std::function<void(const TScan&)>& progress,
                 const TScanOptions& request, const TMeasureOptions& measure)
{
    const bool verbose = report.verbose;
    report = Report{};
    report.verbose = verbose;
    report.request = request;
    // A trailing "/" as IncludeTrailingChar adds it; that routine sits with the
    // compression routines, which this layer does not link.
    report.folder = folder;
    if (!report.folder.empty() && report.folder.back() != '/')
        report.folder += '/';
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
    scan->SetOnTerminate([&report, &scan = *scan, &sink = *sink] {
        report.totalSize = scan.TotalSize();
        report.totalOnDisk = scan.TotalCompressedSize();
        const TScanGaps& gaps = scan.Gaps();
        report.unreadableFolders = gaps.UnreadableFolders.load();
        report.unmeasuredEntries = gaps.UnmeasuredEntries.load();
        report.unshownRows = gaps.UnshownRows.load();
        report.estimatedFiles = gaps.EstimatedFiles.load();
        report.estimateReasons = gaps.EstimateReasons.load();
        report.unsettledFiles = gaps.UnsettledFiles.load();
        report.unreadable = gaps.Names();
        report.passedOver = scan.PassedOver();
        sink.Finish();
    });
    scan->Resume();
    constexpr auto kTick = std::chrono::milliseconds(100);
    auto nextProgress = std::chrono::steady_clock::now() + kTick;
    // Room for every row at once: a million rows grown by doubling would
    // hold the old and the new copy side by side.
    bool roomMade = false;
    const auto makeRoom = [&] {
        const std::int64_t listed = scan->ListedChildren();
        if (roomMade || listed < 0)
            return;
        report.rows.reserve(static_cast<std::size_t>(listed));
        roomMade = true;
    };
    while ((makeRoom(), sink->Collect(report.rows, kTick))) {
        if (progress && std::chrono::steady_clock::now() >= nextProgress) {
            progress(*scan);
            nextProgress = std::chrono::steady_clock::now() + kTick;
        }
    }
    scan->WaitFor();
    return true;
}

std::string FormatReport(const Report& report, ReportFormat format, bool bytes)
{
    OutputStyle style;
    style.bytes = bytes && format == ReportFormat::Text;
    return FormatReport(report, format, style);
}

std::string FormatReport(const Report& report, ReportFormat format, const OutputStyle& style)
{
    std::ostringstream out;
    WriteReport(report, format, out, style);
    return std::move(out).str();
}

void WriteReport(const Report& report, ReportFormat format, std::ostream& out, bool bytes)
{
    OutputStyle style;
    style.bytes = bytes && format == ReportFormat::Text;
    WriteReport(report, format, out, style);
}

void WriteReport(const Report& report, ReportFormat format, std::ostream& out, const OutputStyle& style)
{
    switch (format) {
    case ReportFormat::Tsv:
        WriteTsv(report, style, out);
        return;
    case ReportFormat::Json:
        WriteJson(report, style, out);
        out << "\n";
        return;
    case ReportFormat::Text:
        break;
    }
    WriteText(report, style, out);
}

void WriteJsonElement(const Report& report, std::ostream& out, const OutputStyle& style)
{
    WriteJson(report, style, out);
}

} // namespace densora::report
