// The report of one folder as the command line writes it: its rows are the
// window's rows, in the list's order, and each format carries their figures
// and texts.
#include "cli/CliRun.h"
#include "report/Report.h"
#include "report/RowBuilder.h"
#include "report/RowOrder.h"
#include "report/TextEscape.h"
#include "voxutils/text/SizeText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using densora::test::SchemaComplaint;

TEST(CliReport, RowsCarryTheStateValueOfTheWindowsRows)
{
    // The report's rows and the window's come from one builder: the same
    // record gives the same state value and texts.
    TNewItemData item("f", 8192, 1024, -1, false, true);
    const densora::report::ReportRow row = densora::report::MakeRow(item);
    const densora::report::BuiltRow built = densora::report::BuildRow(std::move(item));
    EXPECT_EQ(row.state, 5);
    EXPECT_EQ(row.state, built.state);
    const auto texts = densora::report::TextsOf(row);
    EXPECT_EQ(texts.sizeText, built.texts.SizeText);
    EXPECT_EQ(texts.onDiskText, built.texts.OnDiskText);
    EXPECT_EQ(texts.ratioText, built.texts.RatioText);
}

TEST(CliReport, SortKeepsScanOrderForEqualRows)
{
    std::vector<densora::report::ReportRow> rows;
    for (auto [name, size, folder] : {std::tuple{"f1", 5000, false}, std::tuple{"d1", 5000, true},
                                      std::tuple{"f2", 9000000, false}, std::tuple{"f3", 6200, false}}) {
        rows.push_back(densora::report::MakeRow(TNewItemData(name, size, size, -1, false, folder)));
    }
    densora::report::SortRows(rows, 1, false);
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.name);
    // 9000000 is 8 MB, 6200 is 6 KB; the two 4 KB rows compare equal and keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"f2", "f3", "f1", "d1"}));
}

TEST(CliReport, SortOnKeysGivesTheOrderOfTheTextComparison)
{
    // Sizes over every unit, ties, savings of both signs, files and folders:
    // the order must be the one a stable sort by the texts' comparison gives.
    std::vector<densora::report::ReportRow> rows;
    std::uint64_t seed = 7;
    const auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int i = 0; i < 3000; ++i) {
        const std::int64_t size = static_cast<std::int64_t>(next() % 5000) << (10 * (next() % 5));
        const std::int64_t onDisk =
            size / static_cast<std::int64_t>(1 + next() % 4) + static_cast<std::int64_t>(next() % 3) * 4096;
        rows.push_back(densora::report::MakeRow(
            TNewItemData("n" + std::to_string(next() % 500), size, onDisk, -1, next() % 3 == 0, next() % 5 == 0)));
    }
    for (int column = 0; column <= 4; ++column) {
        for (const bool ascending : {true, false}) {
            std::vector<densora::report::ReportRow> want = rows;
            std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
                const auto ta = densora::report::TextsOf(a);
                const auto tb = densora::report::TextsOf(b);
                const std::int32_t c =
                    ListCompareRows(TRowTexts{a.name, ta.sizeText, ta.onDiskText, ta.ratioText, a.isFolder},
                                    TRowTexts{b.name, tb.sizeText, tb.onDiskText, tb.ratioText, b.isFolder}, column);
                return ascending ? c < 0 : c > 0;
            });
            std::vector<densora::report::ReportRow> got = rows;
            densora::report::SortRows(got, column, ascending);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].name, want[i].name) << "column " << column << " row " << i;
                ASSERT_EQ(got[i].size, want[i].size) << "column " << column << " row " << i;
                ASSERT_EQ(got[i].onDisk, want[i].onDisk) << "column " << column << " row " << i;
            }
        }
    }
}

namespace {

// Rows at the edges of every column: each unit's boundaries, savings that
// are ties, negative and far beyond a billion percent, names that need
// escaping or are not UTF-8.
densora::report::Report EdgeRows()
{
    densora::report::Report r;
    r.folder = "/x/";
    r.fileSystem = "ext4";
    const struct {
        const char* name;
        std::int64_t size, onDisk;
    } rows[] = {
        {"zero", 0, 0},
        {"under a unit", 1023, 1023},
        {"one unit", 1024, 0},
        {"top of KB", 10000LL * 1024 + 1023, 4096},
        {"first MB", 10001LL * 1024, 10001LL * 1024},
        {"five GiB", 5LL << 30, 1LL << 30},
        {"many TB", 10001LL << 40, 3LL << 40},
        {"largest", std::numeric_limits<std::int64_t>::max(), 0},
        {"tie 12.5", 8, 7},
        {"tie 99.5", 200, 1},
        {"tie 98.5", 200, 3},
        {"larger on disk", 1, 4096},
        {"far larger", 3, 1LL << 40},
        {"\xc3\xbc"
         "n"
         "\xc3\xaf"
         "code",
         5000, 100},
        {"tab\there", 1, 1},
        {"back\\slash", 2, 2},
        {"\x01"
         "control",
         3, 3},
        {"not \xff\xfe utf-8", 4, 4},
        {"c1 \xc2\x9b", 5, 5},
    };
    for (const auto& row : rows)
        r.rows.push_back(densora::report::MakeRow(TNewItemData(row.name, row.size, row.onDisk, -1, false, false)));
    return r;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(CliReport, TextRowsAreTheListsTextsPaddedToTheirColumns)
{
    using densora::report::EscapeField;
    using densora::report::Pad;
    const densora::report::Report r = EdgeRows();
    for (const bool bytes : {false, true}) {
        // The table as it reads: each column as wide as its widest text or caption.
        std::vector<std::array<std::string, 4>> cells;
        std::array<std::size_t, 4> width{densora::report::DisplayWidth("Name"), densora::report::DisplayWidth("Size"),
                                         densora::report::DisplayWidth("Compresed"),
                                         densora::report::DisplayWidth("Ratio")};
        for (const auto& row : r.rows) {
            const auto t = densora::report::TextsOf(row);
            cells.push_back({EscapeField(row.name), bytes ? std::to_string(row.size) : t.sizeText,
                             bytes ? std::to_string(row.onDisk) : t.onDiskText, t.ratioText});
            for (std::size_t c = 0; c < 4; ++c)
                width[c] = std::max(width[c], densora::report::DisplayWidth(cells.back()[c]));
        }
        const auto lines = SplitLines(densora::report::FormatReport(r, densora::report::ReportFormat::Text, bytes));
        ASSERT_GE(lines.size(), 2 + r.rows.size());
        EXPECT_EQ(lines[1], Pad("Name", width[0], false) + "  " + Pad("Size", width[1], true) + "  " +
                                Pad("Compresed", width[2], true) + "  " + Pad("Ratio", width[3], true));
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const auto& c = cells[i];
            EXPECT_EQ(lines[2 + i], Pad(c[0], width[0], false) + "  " + Pad(c[1], width[1], true) + "  " +
                                        Pad(c[2], width[2], true) + "  " + Pad(c[3], width[3], true))
                << r.rows[i].name << (bytes ? " (bytes)" : "");
        }
    }
}

TEST(CliReport, TsvRowsCarryTheNumbersAndTheListsTexts)
{
    const densora::report::Report r = EdgeRows();
    const auto lines = SplitLines(densora::report::FormatReport(r, densora::report::ReportFormat::Tsv));
    ASSERT_EQ(lines.size(), 1 + r.rows.size() + 1);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const auto& row = r.rows[i];
        const auto t = densora::report::TextsOf(row);
        EXPECT_EQ(lines[1 + i],
                  "file\t" + densora::report::EscapeField(row.name) + "\t" + std::to_string(row.size) + "\t" +
                      std::to_string(row.onDisk) + "\t" + std::to_string(SavingPercent(row.size, row.onDisk)) + "\t" +
                      std::to_string(row.state) + "\t0\t" + t.sizeText + "\t" + t.onDiskText + "\t" + t.ratioText)
            << row.name;
    }
}

TEST(CliReport, RowsThatCouldNotBeCollectedAreSaidAndMakeTheReportIncomplete)
{
    densora::report::Report r;
    EXPECT_TRUE(r.Complete());
    EXPECT_EQ(densora::report::GapLines(r), "");
    r.unshownRows = 2;
    EXPECT_FALSE(r.Complete());
    EXPECT_EQ(densora::report::GapLines(r), "2 rows could not be shown (counted in the totals)\n");
}

TEST(CliReport, ReportInSortedOrderReadsAsTheSortedRows)
{
    // The writer follows the order of positions; moving the rows themselves
    // must give the same report in every format.
    for (int column = 0; column <= 3; ++column) {
        for (const bool ascending : {true, false}) {
            densora::report::Report ordered = EdgeRows();
            densora::report::SortReport(ordered, column, ascending);
            densora::report::Report moved = EdgeRows();
            densora::report::SortRows(moved.rows, column, ascending);
            for (const auto format : {densora::report::ReportFormat::Text, densora::report::ReportFormat::Tsv,
                                      densora::report::ReportFormat::Json})
                EXPECT_EQ(densora::report::FormatReport(ordered, format), densora::report::FormatReport(moved, format))
                    << "column " << column << (ascending ? " ascending" : " descending");
        }
    }
}

TEST(CliOutputs, UnreadablePathsKeepTheirBytesInJson)
{
    densora::report::Report report;
    report.folder = "/top/";
    report.verbose = true;
    report.unreadableFolders = 2;
    report.unreadable = {{"/top/closed\xff", 13}, {"/top/fine", 13}};
    report.rows.push_back(densora::report::ReportRow{"closed\xff", 0, 0, 4, true, false});
    report.rows.push_back(densora::report::ReportRow{"fine", 0, 0, 4, true, false});
    const std::string json = densora::report::FormatReport(report, densora::report::ReportFormat::Json);
    EXPECT_EQ(SchemaComplaint(json), "") << json;
    EXPECT_NE(json.find("\"unreadable_paths\": [\"/top/closed\\ufffd\", \"/top/fine\"],\n"
                        "  \"unreadable_paths_bytes\": [\"" +
                        densora::report::Base64("/top/closed\xff") + "\", null],"),
              std::string::npos)
        << json;
}
