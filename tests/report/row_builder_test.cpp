// The one row builder of the window and the report: state values, the column
// texts, the keys a sort compares, the file-system line and the status words.
#include "report/RowBuilder.h"
#include "report/RowOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace densora::report;

namespace {

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

TEST(RowBuilder, StateValueOfNewRows)
{
    struct Case {
        std::int64_t size, disk;
        bool compressed, folder;
        int state;
    };
    const Case cases[] = {
        {0, 0, false, false, 0},   {0, 0, false, true, 4},    {10, 4, false, false, 1}, {10, 4, true, false, 2},
        {10, 40, false, false, 0}, {10, 40, true, false, 2},  {10, 4, false, true, 5},  {10, 4, true, true, 6},
        {10, 10, true, false, 2},  {-5, -9, false, false, 1}, {10, 40, true, true, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StateValue(c.size, c.disk, c.compressed, c.folder), c.state) << c.size << "/" << c.disk;
}

TEST(RowBuilder, SwitchingSetsOrClearsTheLowBitsAndKeepsTheFolderBit)
{
    struct Case {
        int state;
        bool decompress;
        int after;
    };
    const Case cases[] = {
        {0, false, 2}, {1, false, 3}, {2, false, 2}, {4, false, 6},  {5, false, 7}, {3, true, 0},
        {7, true, 4},  {2, true, 0},  {1, true, 0},  {-1, false, 2}, {-1, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SwitchedStateValue(c.state, c.decompress), c.after) << c.state << (c.decompress ? " -" : " +");
}

TEST(RowBuilder, RecordBecomesTheRowTheListShows)
{
    struct Case {
        TNewItemData item;
        int state;
        const char* size;
        const char* onDisk;
        const char* ratio;
    };
    const std::string odd = "bad\xff name";
    const Case cases[] = {
        {TNewItemData("empty", 0, 0, 3, false, false), 0, "0 KB", "0 KB", "0 %"},
        {TNewItemData("tie", 8, 7, -1, false, false), 1, "0 KB", "0 KB", "12 %"},
        {TNewItemData("dir", 20 << 20, 4 << 20, 9, true, true), 6, "20 MB", "4 MB", "80 %"},
        {TNewItemData("larger", 100, 4096, -1, false, false), 0, "0 KB", "4 KB", "-3996 %"},
        {TNewItemData(odd, 2048, 2048, -1, true, false), 2, "2 KB", "2 KB", "0 %"},
    };
    for (const Case& c : cases) {
        TNewItemData copy = c.item;
        const BuiltRow row = BuildRow(std::move(copy));
        SCOPED_TRACE(c.item.Name);
        EXPECT_EQ(row.texts.Caption, c.item.Name); // exact bytes, also where they do not decode
        EXPECT_EQ(row.texts.IsFolder, c.item.IsFolder);
        EXPECT_EQ(row.iconIndex, c.item.IconIndex);
        EXPECT_EQ(row.compressed, c.item.Compressed);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.texts.SizeText, c.size);
        EXPECT_EQ(row.texts.OnDiskText, c.onDisk);
        EXPECT_EQ(row.texts.RatioText, c.ratio);
        EXPECT_EQ(row.size, c.item.Size);
        EXPECT_EQ(row.onDisk, c.item.CompressedSize);
    }
}

TEST(RowBuilder, RemeasureChangesTextsAndKeysTogether)
{
    BuiltRow row = BuildRow(TNewItemData("f", 9000 * 1024, 9000 * 1024, -1, false, false));
    ASSERT_EQ(row.texts.SizeText, "9000 KB");
    const int state = row.state;
    Remeasure(row, 12 << 20, 3 << 20);
    EXPECT_EQ(row.texts.SizeText, "12 MB");
    EXPECT_EQ(row.texts.OnDiskText, "3 MB");
    EXPECT_EQ(row.texts.RatioText, "75 %");
    EXPECT_EQ(row.keys.size.unit, 'M');
    EXPECT_EQ(row.keys.size.number, 12);
    EXPECT_EQ(row.keys.onDisk.number, 3);
    EXPECT_EQ(row.keys.ratio.number, 75);
    EXPECT_EQ(row.size, 12 << 20);
    EXPECT_EQ(row.onDisk, 3 << 20);
    EXPECT_EQ(row.state, state); // the caller decides the state
}

TEST(RowBuilder, KeysOrderRowsAsTheTextComparisonDoes)
{
    // Every unit, ties within a unit, savings of both signs: for each figure
    // column the keys give the sign that comparing the texts gives, and the
    // key of one column made alone is the key made with the others.
    std::vector<BuiltRow> rows;
    std::uint64_t seed = 11;
    const auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
    for (int i = 0; i < 400; ++i) {
        const std::int64_t size = static_cast<std::int64_t>(next() % 5000) << (10 * (next() % 5));
        const std::int64_t onDisk =
            size / static_cast<std::int64_t>(1 + next() % 4) + static_cast<std::int64_t>(next() % 3) * 4096;
        rows.push_back(BuildRow(TNewItemData("n", size, onDisk, -1, false, false)));
    }
    for (int column = 1; column <= 3; ++column) {
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            const BuiltRow& a = rows[i];
            const BuiltRow& b = rows[i + 1];
            EXPECT_EQ(CompareColumnKeys(a.keys.Of(column), b.keys.Of(column), column),
                      Sign(ListCompareRows(a.texts, b.texts, column)))
                << a.texts.SizeText << " / " << b.texts.SizeText << " column " << column;
            const ColumnKey alone = ColumnKeyOf(a.size, a.onDisk, column);
            EXPECT_EQ(alone.unit, a.keys.Of(column).unit);
            EXPECT_EQ(alone.number, a.keys.Of(column).number);
        }
    }
    // Columns without figures compare equal.
    EXPECT_EQ(CompareColumnKeys(rows[0].keys.Of(0), rows[1].keys.Of(0), 0), 0);
    EXPECT_EQ(CompareColumnKeys(rows[0].keys.Of(4), rows[1].keys.Of(4), 4), 0);
}

TEST(RowBuilder, KeysMadeFromTheFiguresAreTheKeysReadFromTheTextsAtTheEdges)
{
    // The unit's boundaries, a size on disk far beyond the size (its number
    // no longer fits the 32 bits the comparison reads, nor does the saving),
    // nothing at all, and savings of both signs.
    struct Case {
        std::int64_t size;
        std::int64_t onDisk;
    };
    const Case cases[] = {
        {0, 0},
        {1023, 1023},
        {10000LL << 10, 1},
        {(10000LL << 10) + 1024, 5000LL << 10},
        {10001LL << 10, 10001LL << 10},
        {(10000LL << 30) + (1LL << 30), 3LL << 40},
        {1LL << 62, 1LL << 61},
        {1, 1LL << 62},
        {0, 1LL << 52},
        {4096, 12288},
        {1000, 999},
    };
    for (const Case& c : cases) {
        const SortKeys fromTexts = SortKeysOf(ColumnTextsOf(c.size, c.onDisk));
        for (int column = 1; column <= 3; ++column) {
            const ColumnKey made = ColumnKeyOf(c.size, c.onDisk, column);
            EXPECT_EQ(made.unit, fromTexts.Of(column).unit) << c.size << " / " << c.onDisk << " column " << column;
            EXPECT_EQ(made.number, fromTexts.Of(column).number) << c.size << " / " << c.onDisk << " column " << column;
        }
    }
}

TEST(RowBuilder, OrderedKeysSortAsTheKeysCompare)
{
    // The report sorts a million rows on plain integers: each pair of them
    // orders as CompareColumnKeys orders the keys they came from.
    std::vector<ColumnKey> keys;
    for (const char unit : {'K', 'M', 'G', 'T'})
        for (const std::int32_t n : {-2147483647 - 1, -50, 0, 1, 9999, 2147483647})
            keys.push_back(ColumnKey{unit, n});
    for (int column = 1; column <= 3; ++column) {
        for (const ColumnKey& a : keys) {
            for (const ColumnKey& b : keys) {
                const ColumnKey x = column == 3 ? ColumnKey{0, a.number} : a;
                const ColumnKey y = column == 3 ? ColumnKey{0, b.number} : b;
                const std::uint64_t kx = OrderedKey(x, column);
                const std::uint64_t ky = OrderedKey(y, column);
                EXPECT_EQ((kx > ky) - (kx < ky), CompareColumnKeys(x, y, column))
                    << x.unit << x.number << " / " << y.unit << y.number << " column " << column;
            }
        }
    }
    EXPECT_EQ(OrderedKey(ColumnKey{'K', 5}, 0), OrderedKey(ColumnKey{'T', 9}, 0));
}

TEST(RowBuilder, FileSystemLineHasFourBlanksBeforeTheParenthesis)
{
    struct Case {
        const char* name;
        bool supports;
        const char* note;
        const char* line;
    };
    const Case cases[] = {
        {"btrfs", true, "", "File System: btrfs    (Supports file based compression)"},
        {"", false, "", "File System:     (Doesn't support file based compression!!)"},
        {"btrfs", true, kEstimatesNote,
         "File System: btrfs    (Supports file based compression; sizes on disk are estimates)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileSystemLine(c.name, c.supports, c.note), c.line);
}

TEST(RowBuilder, CountsTakeTheWordThatFitsThem)
{
    EXPECT_EQ(UnreadableFoldersText(1), "1 folder could not be read");
    EXPECT_EQ(UnreadableFoldersText(12), "12 folders could not be read");
    EXPECT_EQ(UnmeasuredEntriesText(1), "1 entry could not be measured");
    EXPECT_EQ(UnmeasuredEntriesText(0), "0 entries could not be measured");
    EXPECT_EQ(Counted(2, "file", "files"), "2 files");
}

TEST(RowBuilder, SwitchingTextNamesTheCommandAndThePath)
{
    EXPECT_EQ(SwitchingText("/data/a b", false), "Compressing /data/a b ... ");
    EXPECT_EQ(SwitchingText("/data/x", true), "Decompressing /data/x ... ");
}

TEST(EstimateReasons, EachReasonMetIsSaidOnceInAFixedOrder)
{
    using densora::platform::EstimateReason;
    const auto bit = [](EstimateReason r) { return 1u << static_cast<unsigned>(r); };
    struct Case {
        std::uint32_t reasons;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {0, {kProbeMissing}},
        {bit(EstimateReason::NoHelper), {kProbeMissing}},
        {bit(EstimateReason::Closed), {kClosedNote}},
        {bit(EstimateReason::Closed) | bit(EstimateReason::HelperSilent), {kProbeSilentNote, kClosedNote}},
        {bit(EstimateReason::ExactOff), {kExactOffNote}},
        {bit(EstimateReason::NotAnswered) | bit(EstimateReason::NoHelper), {kProbeMissing, kProbeLeftOutNote}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EstimateReasonTexts(c.reasons), c.texts) << c.reasons;
        std::string joined;
        for (const std::string& t : c.texts)
            joined += (joined.empty() ? "" : "; ") + t;
        EXPECT_EQ(EstimateReasonsText(c.reasons), joined) << c.reasons;
    }
}
