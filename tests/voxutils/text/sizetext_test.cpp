#include "voxutils/text/FormatSettings.h"
#include "voxutils/text/SizeText.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The texts are pinned to one set of separators so that the expected strings
// do not depend on the machine's locale; nothing is set for the process.
const TFormatSettings kComma{",", "."};

std::string FormatWithCommas(std::int32_t decimals, std::int64_t size)
{
    return FormatByteSize(decimals, size, kComma);
}

class SizeTextTest : public ::testing::Test {};

struct ByteSizeCase {
    std::int32_t decimals;
    std::int64_t size;
    const char* expected;
};

TEST_F(SizeTextTest, FormatByteSizeMatchesTheDocumentedExamples)
{
    const ByteSizeCase cases[] = {
        {0, 0, "0 Bytes"},
        {0, 99999, "99,999 Bytes"},
        {0, 100000, "100,000 Bytes"}, // equal to the threshold: not divided
        {0, 100001, "98 KB"},
        {0, 123456789, "118 MB"}, // 117.74 rounded
        {0, 102912, "101 KB"},    // 100.5: the half goes away from zero
        {1, 10240, "10.0 KB"},
        {1, 9999, "9,999.0 Bytes"},
        {2, 1000, "1,000.00 Bytes"},
        {2, 1001, "0.98 KB"},
        {0, 1024LL * 1024 * 1024 * 200, "200 GB"},
        {0, 102400LL * 1024 * 1024 * 1024, "100 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatWithCommas(c.decimals, c.size), c.expected) << c.decimals << " / " << c.size;
}

TEST_F(SizeTextTest, FormatByteSizeKeepsTerabytesPastTheLastUnit)
{
    // 2^62 bytes is 4,194,304 TB: the unit table ends at TB, so the number grows.
    EXPECT_EQ(FormatWithCommas(0, std::int64_t{1} << 62), "4,194,304 TB");
    EXPECT_EQ(FormatWithCommas(0, std::numeric_limits<std::int64_t>::max()), "8,388,608 TB");
}

TEST_F(SizeTextTest, FormatByteSizeUsesTheGivenSeparators)
{
    EXPECT_EQ(FormatByteSize(1, 9999, {".", ","}), "9.999,0 Bytes");
    EXPECT_EQ(FormatByteSize(2, 1234567, {".", ","}), "1,18 MB");
    EXPECT_EQ(FormatByteSize(0, 99999, {"", "."}), "99999 Bytes");
}

TEST_F(SizeTextTest, FormatByteSizeRoundsTheDecimalFormNotItsBinaryNeighbour)
{
    // 1029 / 1024 is 1.0048828125, below the half of the second decimal.
    EXPECT_EQ(FormatWithCommas(2, 1029), "1.00 KB");
    EXPECT_EQ(FormatWithCommas(0, -5), "-5 Bytes");
}

TEST_F(SizeTextTest, FormatByteSizeRoundsTheExactValueNotAShorterForm)
{
    // Just below a half of the last digit kept: fifteen significant digits
    // would already show the half and round it up. (Sizes stay below 2^53,
    // where the conversion to double is exact.)
    constexpr std::int64_t TB = std::int64_t{1} << 40;
    const ByteSizeCase cases[] = {
        {0, 1000 * TB + TB / 2 - 1, "1,000 TB"}, // 1000.4999999999990905…
        {0, 1000 * TB + TB / 2, "1,001 TB"},     // the half itself goes away from zero
        {0, 8191 * TB + TB / 2 - 1, "8,191 TB"},
        {0, 8191 * TB + TB / 2, "8,192 TB"},
        {1, 1000 * TB + TB / 20 - 1, "1,000.0 TB"},   // 1000.0499999999992…
        {2, 1000 * TB + TB / 200 - 1, "1,000.00 TB"}, // 1000.0049999999991…
        {0, 102912 - 1, "100 KB"},                    // 100.4990234375
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatWithCommas(c.decimals, c.size), c.expected) << c.decimals << " / " << c.size;
}

struct PairCase {
    std::int64_t size;
    std::int64_t other;
    const char* first;
    const char* second;
};

TEST_F(SizeTextTest, FormatSizePairChoosesOneUnitBySize)
{
    const PairCase cases[] = {
        {0, 0, "0 KB", "0 KB"},
        {1023, 5000, "0 KB", "4 KB"},
        {10240000, 5000000, "10000 KB", "4882 KB"},
        {10241024, 0, "9 MB", "0 MB"},     // 10,001 KB shows as 9 MB
        {20480000, 1024, "19 MB", "0 MB"}, // the second count is never rescaled alone
        {5368709120LL, 5368709120LL / 3, "5120 MB", "1706 MB"},
        {std::int64_t{1} << 62, 0, "4194304 TB", "0 TB"},
    };
    for (const auto& c : cases) {
        const auto [a, b] = FormatSizePair(c.size, c.other);
        EXPECT_EQ(a, c.first) << c.size;
        EXPECT_EQ(b, c.second) << c.size;
    }
}

TEST(SizeText, ExtractNumberFindsTheFirstNonZeroWholeWord)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"", 0},
        {"KB", 0},
        {"0 %", 0},
        {"0 KB", 0},
        {"1234 KB", 1234},
        {"-3 %", -3},
        {"12 %", 12},
        {"1,234 KB", 0}, // separators make it no integer
        {"1.5 MB", 0},
        {"0 then 7", 7},      // a zero word is passed over
        {"2147483648 KB", 0}, // outside the 32-bit range
        {"-2147483648 x", -2147483647 - 1},
        {"\t 42\t", 42}, // control characters are trimmed
        {"+8 KB", 8},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ExtractNumber(text), expected) << '"' << text << '"';
}

TEST(SizeText, SavingTextRoundsHalvesToEvenAndKeepsTheSign)
{
    const struct {
        std::int64_t size, onDisk;
        const char* text;
    } cases[] = {
        {0, 0, "0 %"},     {0, 4096, "0 %"}, // no size: no saving
        {-5, 0, "0 %"},    {8, 7, "12 %"},   // 12.5 goes to the even 12
        {8, 5, "38 %"},                      // 37.5 goes to 38
        {100, 50, "50 %"}, {100, 103, "-3 %"}, {4096, 0, "100 %"}, {10, 4096, "-40860 %"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SavingText(c.size, c.onDisk), c.text) << c.size << "/" << c.onDisk;
}

} // namespace
