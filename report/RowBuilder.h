#pragma once
// One way from a worker's record to a result row, shared by the window's list
// and the command line's report, so that both show the same texts, state
// values and order: the state value, the three column texts, the numbers a
// sort compares, the file-system line and the words a scan's status is said in.
#include "report/RowOrder.h"
#include "scan/ScanThread.h"

#include <cstdint>
#include <string>
#include <vector>

namespace densora::report {

// Bit values of a row's state value.
enum RowStateBit : int {
    kRowSmallerOnDisk = 1, // smaller on disk without the compressed or sparse attribute
    kRowCompressed = 2,    // compressed or sparse attribute
    kRowFolder = 4,
};

// The state value of a new row: 2 with the attribute, else 1 when smaller on
// disk, else 0; 4 added for a folder.
[[nodiscard]] int StateValue(std::int64_t size, std::int64_t onDisk, bool compressed, bool isFolder) noexcept;
// After a compress (decompress false) or decompress command has switched the
// row's entry: the attribute bit set, or both low bits cleared.
[[nodiscard]] int SwitchedStateValue(int state, bool decompress) noexcept;

// The "Size", "Compresed" and "Ratio" texts of a pair of sizes.
struct ColumnTexts final {
    std::string size;
    std::string onDisk; // in the unit of size
    std::string ratio;
};
[[nodiscard]] ColumnTexts ColumnTextsOf(std::int64_t size, std::int64_t onDisk);

// What a comparison of one figure column reads: the first letter of the
// unit (Size, Compresed) and the number shown.
struct ColumnKey final {
    char unit = 0;
    std::int32_t number = 0;
};
// The keys of the three figure columns, read once from the texts, so that a
// sort parses nothing.
struct SortKeys final {
    ColumnKey size;
    ColumnKey onDisk;
    ColumnKey ratio;
    // Column 1, 2 or 3; any other column has an empty key.
    [[nodiscard]] ColumnKey Of(int column) const noexcept;
};
[[nodiscard]] SortKeys SortKeysOf(const ColumnTexts& texts);
// The unit FormatSizePair chooses by the size (1 KB … 4 TB) and the two
// whole numbers it shows in it, without making the texts. base: 1024, or
// 1000 for SI units.
struct SizeFigures final {
    std::int64_t size = 0;
    std::int64_t other = 0;
    int unit = 1;
};
[[nodiscard]] SizeFigures FiguresOf(std::int64_t size, std::int64_t other, std::int64_t base = 1024) noexcept;
// SavingPercent without its long double arithmetic, which costs more than
// the rest of a row: below a billion percent the product in double is off by
// less than 1e-6, so it rounds to the same whole number unless it lies that
// close to a half, where SavingPercent itself decides.
[[nodiscard]] std::int64_t QuickSavingPercent(std::int64_t size, std::int64_t onDisk);
// The key of one figure column (1, 2 or 3) of a pair of sizes, from the
// figures that column's text shows, without making the text.
[[nodiscard]] ColumnKey ColumnKeyOf(std::int64_t size, std::int64_t onDisk, int column);
// A key as one number that orders as CompareColumnKeys does for column (1, 2
// or 3; any other column: 0), so that a sort of a million rows compares
// plain integers.
[[nodiscard]] std::uint64_t OrderedKey(const ColumnKey& key, int column) noexcept;
// The sign of ListCompareRows for the texts the keys were read from, for
// column 1, 2 or 3 (any other column: 0).
[[nodiscard]] int CompareColumnKeys(const ColumnKey& a, const ColumnKey& b, int column) noexcept;

// A record made into a row: what the list shows and compares.
struct BuiltRow final {
    TRowTexts texts; // Caption: the name's exact bytes
    SortKeys keys;
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    std::int32_t iconIndex = -1;
    int state = 0;
    bool compressed = false;
};
[[nodiscard]] BuiltRow BuildRow(TNewItemData&& item);
// New figures for a row whose entry was measured again: texts and keys
// change together; the state value is left to the caller.
void Remeasure(BuiltRow& row, std::int64_t size, std::int64_t onDisk);

// The words a scan's status is said in, by the window's status bar and the
// report alike.
inline constexpr char kSupportsCompression[] = "Supports file based compression";
inline constexpr char kNoCompression[] = "Doesn't support file based compression!!";
inline constexpr char kEstimatesNote[] = "sizes on disk are estimates";
// Why folders closed to the user stay unread: the process could not raise
// its read-all capability.
inline constexpr char kReadsAsUserNote[] = "read without CAP_DAC_READ_SEARCH: what is closed to this user was not read";
inline constexpr char kProbeMissing[] = "the size helper densora-btrfs-probe is missing or lacks its capability";
// The other reasons a btrfs figure is st_blocks (platform::EstimateReason).
inline constexpr char kExactOffNote[] = "exact sizes on disk are turned off (DENSORA_BTRFS_EXACT=0)";
inline constexpr char kClosedNote[] =
    "this user may not read them, and the size helper tells exact figures only of files the user could read";
inline constexpr char kProbeSilentNote[] = "the size helper densora-btrfs-probe did not answer in time";
inline constexpr char kProbeLeftOutNote[] = "the size helper densora-btrfs-probe could not answer for them (changed "
                                            "since they were listed, too large an answer, or too busy)";
// The reasons in a scan's tally (TScanGaps::EstimateReasons), in a fixed
// order; the helper's absence when none is told.
[[nodiscard]] std::vector<std::string> EstimateReasonTexts(std::uint32_t reasons);
// The same, joined by "; ".
[[nodiscard]] std::string EstimateReasonsText(std::uint32_t reasons);
// Why a btrfs figure is an estimate even with exact sizes: data still in
// memory is compressed (or not) only when it is written out.
inline constexpr char kUnsettledNote[] =
    "their data is not written to disk yet and counts uncompressed; scan again once it is (sync)";

// "File System: NAME    (SUPPORT)", SUPPORT followed by "; " and note when
// a note is given.
[[nodiscard]] std::string FileSystemLine(const std::string& name, bool supportsCompression,
                                         const std::string& note = {});
// "1 folder could not be read", "3 folders could not be read".
[[nodiscard]] std::string UnreadableFoldersText(std::int64_t count);
// "1 entry could not be measured", "3 entries could not be measured".
[[nodiscard]] std::string UnmeasuredEntriesText(std::int64_t count);
// Rows that were measured, and are in the totals, but could not be shown.
[[nodiscard]] std::string UnshownRowsText(std::int64_t count);
// "Compressing PATH ... " or "Decompressing PATH ... ": what a compress or
// decompress command is doing, while it does it.
[[nodiscard]] std::string SwitchingText(const std::string& path, bool decompress);
// "1 file", "3 files": a count with the word that fits it.
[[nodiscard]] std::string Counted(std::int64_t count, const char* one, const char* many);

} // namespace densora::report
