// The words of a running and a stopped compress job, exact strings from the
// figures.
#include "report/CompressStatusText.h"

#include <gtest/gtest.h>

using namespace densora::report;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

struct TimeCase {
    double seconds;
    const char* text;
};

class TimeLeft : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeLeft, WholeMinutesOrLessThanOne)
{
    EXPECT_EQ(TimeLeftText(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLeft,
                         ::testing::Values(TimeCase{0, "less than a minute left"},
                                           TimeCase{59.9, "less than a minute left"}, TimeCase{60, "about 1 min left"},
                                           TimeCase{89, "about 1 min left"}, TimeCase{91, "about 2 min left"},
                                           TimeCase{89 * 60, "about 89 min left"},
                                           TimeCase{90 * 60, "about 1 h 30 min left"},
                                           TimeCase{125 * 60 + 10, "about 2 h 5 min left"},
                                           TimeCase{-1, "less than a minute left"}));

struct ProgressCase {
    const char* name;
    JobFigures figures;
    const char* text;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, SaysNameBytesPercentAndTimeLeft)
{
    EXPECT_EQ(JobProgressText(GetParam().figures), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    ::testing::Values(
        ProgressCase{"Running",
                     {false, false, false, "docs", 312 * kMiB, 900 * kMiB, 75.0},
                     "Compressing docs: 312 MB of 900 MB (34 %), about 1 min left"},
        ProgressCase{"NoRateYet",
                     {false, false, false, "docs", 0, 900 * kMiB, std::nullopt},
                     "Compressing docs: 0 Bytes of 900 MB (0 %)"},
        ProgressCase{"Decompressing",
                     {true, false, false, "a.log", 200 * kMiB, 400 * kMiB, 20.0},
                     "Decompressing a.log: 200 MB of 400 MB (50 %), less than a minute left"},
        ProgressCase{"Counting",
                     {false, true, false, "docs", 0, 0, std::nullopt},
                     "Compressing docs: counting what there is to do ..."},
        ProgressCase{"NothingPlanned", {false, false, false, "empty", 0, 0, std::nullopt}, "Compressing empty ..."},
        ProgressCase{"Stopping",
                     {false, false, true, "docs", 450 * kMiB, 900 * kMiB, 30.0},
                     "Compressing docs: 450 MB of 900 MB (50 %); stopping after the file in hand"},
        // A job that found more than was planned never says more than all of it.
        ProgressCase{"DoneBeyondPlanned",
                     {false, false, false, "docs", 950 * kMiB, 900 * kMiB, 0.0},
                     "Compressing docs: 900 MB of 900 MB (100 %), less than a minute left"}),
    [](const ::testing::TestParamInfo<ProgressCase>& param) { return std::string(param.param.name); });

TEST(SecondsLeft, FromTheRateSoFarOnceThereIsOne)
{
    EXPECT_EQ(SecondsLeft(0, 100, 10), std::nullopt);
    EXPECT_EQ(SecondsLeft(50, 100, 2), std::nullopt) << "too early to tell";
    EXPECT_EQ(SecondsLeft(50, 0, 10), std::nullopt);
    EXPECT_DOUBLE_EQ(*SecondsLeft(25, 100, 10), 30.0);
    EXPECT_DOUBLE_EQ(*SecondsLeft(120, 100, 10), 0.0);
}

TEST(Stopped, NamesTheRowAndCountsTheRowsNotTried)
{
    EXPECT_EQ(StoppedAtText("zz-fail.bin", 3), "stopped at zz-fail.bin: 3 selected rows not tried");
    EXPECT_EQ(StoppedAtText("x", 1), "stopped at x: 1 selected row not tried");
    EXPECT_EQ(StoppedText(false, 2), "Compress stopped: 2 selected rows not tried");
    EXPECT_EQ(StoppedText(true, 1), "Decompress stopped: 1 selected row not tried");
    EXPECT_EQ(StoppedText(false, 0, "docs"), "Compress stopped: docs partly done, 0 selected rows not tried");
}

} // namespace
