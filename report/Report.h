#pragma once
// The command line's report of one folder: the rows the window's list shows,
// in the list's order, the totals and the file-system line, as text, TSV or JSON.
#include "scan/ScanThread.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace densora::report {

// One row as it is kept: the numbers only. A folder may have a million rows,
// so the three column texts are made when a row is printed (TextsOf).
struct ReportRow final {
    std::string name;
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    int state = 0; // 1 smaller on disk without the attribute, 2 attribute, 4 folder
    bool isFolder = false;
    bool compressed = false;
};

struct ReportTexts final {
    std::string sizeText;   // the "Size" column
    std::string onDiskText; // the "Compresed" column
    std::string ratioText;  // the "Ratio" column
};
[[nodiscard]] ReportTexts TextsOf(const ReportRow& row);
struct OutputStyle;
// The same as -b or --si writes them.
[[nodiscard]] ReportTexts TextsOf(const ReportRow& row, const OutputStyle& style);

struct Report final {
    std::string folder; // with its trailing "/"
    std::string fileSystem;
    bool supportsCompression = false;
    std::int64_t totalSize = 0;
    std::int64_t totalOnDisk = 0;
    std::vector<ReportRow> rows;
    // Positions in rows, in the order the report lists them (SortReport);
    // empty: the rows' own order.
    std::vector<std::uint32_t> order;
    // What could not be measured: folders not listed, entries not looked at,
    // and files on btrfs measured by st_blocks (the figures are estimates).
    std::int64_t unreadableFolders = 0;
    std::int64_t unmeasuredEntries = 0;
    std::int64_t estimatedFiles = 0;
    std::uint32_t estimateReasons = 0;        // why (TScanGaps::EstimateReasons)
    std::int64_t unsettledFiles = 0;          // exact but for data not yet written out
    std::vector<TScanGaps::Named> unreadable; // the first ones, for --verbose
    bool verbose = false;                     // list them under the totals
    // The process could raise its read-all capability: then a folder it
    // cannot read is not merely closed to this user.
    bool readsEverything = false;
    [[nodiscard]] bool Exact() const noexcept { return estimatedFiles == 0 && unsettledFiles == 0; }
    // Rows measured (and in the totals) that could not be collected.
    std::int64_t unshownRows = 0;
    [[nodiscard]] bool Complete() const noexcept
    {
        return unreadableFolders == 0 && unmeasuredEntries == 0 && unshownRows == 0;
    }
    // What the user asked to leave out, and how many entries that was.
    TScanOptions request;
    std::int64_t passedOver = 0;
};

enum class ReportFormat {
    Text,
    Tsv,
    Json
};

// How the figures are written, the same for every format.
struct OutputStyle final {
    // Every size written as text is an exact byte count: the text table, the
    // TSV's *_text columns, the JSON's *_text fields (-b).
    bool bytes = false;
    // Sizes written as text in powers of 1000 (kB, MB, ...) (--si).
    bool si = false;
    // TSV only: a last column "folder" on every line (several folders in
    // one output), and whether the header line is written.
    bool folderColumn = false;
    bool header = true;
};

// The texts of one size, or of a size and a second one in the first one's
// unit, as the style writes them.
[[nodiscard]] std::string SizeText(std::int64_t bytes, const OutputStyle& style);
[[nodiscard]] std::pair<std::string, std::string> SizePairText(std::int64_t size, std::int64_t other,
                                                               const OutputStyle& style);

// The row of a record, its state value as the window's list gives it.
[[nodiscard]] ReportRow MakeRow(const TNewItemData& item);

// Orders rows as the window's list does for that column (0 Name, 1 Size,
// 2 Compresed, 3 Ratio) and direction; rows that compare equal keep the
// order in which the scan sent them.
void SortRows(std::vector<ReportRow>& rows, int column, bool ascending);
// The same order as positions in rows (empty: the rows' own order), and the
// report's order set to it: the rows stay where they are, which for a million
// of them is much quicker than moving them.
[[nodiscard]] std::vector<std::uint32_t> SortedOrder(const std::vector<ReportRow>& rows, int column, bool ascending);
void SortReport(Report& report, int column, bool ascending);

// Scans folder with the real worker. progress (may be empty) is called about
// ten times a second on the calling thread while the scan runs, with the
// running scan. Returns false (errno set) when the folder cannot be opened.
// request: what the scan leaves out (other file systems, excluded names);
// measure: how sizes on disk are measured.
bool BuildReport(const std::string& folder, Report& report, const std::function<void(const TScan&)>& progress = {},
                 const TScanOptions& request = {}, const TMeasureOptions& measure = {});

// bytes: the text format shows exact byte counts instead of the short texts.
[[nodiscard]] std::string FormatReport(const Report& report, ReportFormat format, bool bytes = false);
[[nodiscard]] std::string FormatReport(const Report& report, ReportFormat format, const OutputStyle& style);
// The same, written out row by row instead of built in memory first.
void WriteReport(const Report& report, ReportFormat format, std::ostream& out, bool bytes = false);
void WriteReport(const Report& report, ReportFormat format, std::ostream& out, const OutputStyle& style);

// The JSON object of one report without a newline after it, as an element
// of the array that several folders make.
void WriteJsonElement(const Report& report, std::ostream& out, const OutputStyle& style);

// The TSV's header line (with its newline).
[[nodiscard]] std::string TsvHeader(bool folderColumn);

// The lines under the totals about what could not be measured (each ends with
// a newline); empty when everything was measured exactly.
[[nodiscard]] std::string GapLines(const Report& report);

} // namespace densora::report
