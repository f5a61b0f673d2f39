#include "report/RowOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TRowTexts Row(std::string caption, std::string size, std::string disk = "0 KB", std::string ratio = "0 %",
              bool folder = false)
{
    return TRowTexts{std::move(caption), std::move(size), std::move(disk), std::move(ratio), folder};
}

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

TEST(RowOrder, SizeColumnOrdersByUnitThenNumber)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"9000 KB", "9 MB", -1}, {"9 MB", "9000 KB", 1},  {"5 KB", "5 KB", 0},      {"12 KB", "3 KB", 1},
        {"1 MB", "2 GB", -1},    {"1 MB", "2 TB", -1},    {"10000 MB", "1 GB", -1}, {"1 GB", "9999 MB", 1},
        {"1 GB", "1 TB", -1},    {"1 TB", "10000 GB", 1}, {"1 TB", "1 KB", 1},      {"0 KB", "0 KB", 0},
        {"7 TB", "9 TB", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(ListCompareRows(Row("x", c.a), Row("y", c.b), 1)), c.sign) << c.a << " vs " << c.b;
        // The on-disk column follows the same rules on its own text.
        EXPECT_EQ(Sign(ListCompareRows(Row("x", "1 TB", c.a), Row("y", "1 KB", c.b), 2)), c.sign)
            << c.a << " vs " << c.b;
    }
}

TEST(RowOrder, UnknownUnitLetterComparesEqualToAnything)
{
    EXPECT_EQ(ListCompareRows(Row("a", "5 XB"), Row("b", "9 KB"), 1), 0);
    EXPECT_EQ(ListCompareRows(Row("a", "5"), Row("b", "9 KB"), 1), 0);
    EXPECT_EQ(ListCompareRows(Row("a", ""), Row("b", ""), 1), 0);
}

TEST(RowOrder, RatioColumnComparesPercentages)
{
    EXPECT_LT(ListCompareRows(Row("a", "1 KB", "1 KB", "-3 %"), Row("b", "1 KB", "1 KB", "0 %"), 3), 0);
    EXPECT_GT(ListCompareRows(Row("a", "1 KB", "1 KB", "50 %"), Row("b", "1 KB", "1 KB", "12 %"), 3), 0);
    EXPECT_EQ(ListCompareRows(Row("a", "1 KB", "1 KB", "7 %"), Row("b", "9 MB", "1 KB", "7 %"), 3), 0);
}

TEST(RowOrder, NamePutsFilesBeforeFoldersAndIgnoresOnlyAsciiCase)
{
    EXPECT_GT(ListCompareRows(Row("a", "1 KB", "", "", true), Row("z", "1 KB"), 0), 0);
    EXPECT_LT(ListCompareRows(Row("z", "1 KB"), Row("a", "1 KB", "", "", true), 0), 0);
    EXPECT_EQ(ListCompareRows(Row("Readme", "1 KB"), Row("README", "2 KB"), 0), 0);
    EXPECT_LT(ListCompareRows(Row("ab", "1 KB"), Row("abc", "1 KB"), 0), 0);
    // Folded "a" is "A" (0x41); "_" (0x5F) is not folded and sorts after it.
    EXPECT_EQ(CompareCaptions("_", "a"), 0x5F - 0x41);
    // Bytes above 0x7F compare as unsigned and are not folded.
    EXPECT_GT(CompareCaptions("\xc3\xa4", "z"), 0);
    EXPECT_NE(CompareCaptions("\xc3\xa4", "\xc3\x84"), 0);

    std::vector<TRowTexts> rows{Row("beta", "1 KB", "", "", true), Row("Zed", "1 KB"), Row("alpha", "1 KB"),
                                Row("Alpha2", "1 KB", "", "", true)};
    std::sort(rows.begin(), rows.end(),
              [](const TRowTexts& a, const TRowTexts& b) { return ListCompareRows(a, b, 0) < 0; });
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.Caption);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "Alpha2", "beta"}));
}

TEST(RowOrder, OtherColumnsCompareEqual)
{
    EXPECT_EQ(ListCompareRows(Row("a", "1 KB"), Row("b", "9 TB"), 4), 0);
    EXPECT_EQ(ListCompareRows(Row("a", "1 KB"), Row("b", "9 TB"), -1), 0);
}
