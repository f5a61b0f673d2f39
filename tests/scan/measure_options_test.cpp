// How sizes on disk are measured, as the environment asks for it.
#include "scan/MeasureOptions.h"

#include <gtest/gtest.h>

TEST(MeasureOptions, OnlyAnExactZeroTurnsExactSizesOff)
{
    struct Case {
        const char* exact;
        const char* probe;
        bool exactBtrfs;
        const char* probePath;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, ""},     {"0", nullptr, false, ""}, {"1", "none", true, "none"},
        {"00", "/opt/p", true, "/opt/p"}, {"", nullptr, true, ""},   {"0 ", nullptr, true, ""},
    };
    for (const Case& c : cases) {
        const TMeasureOptions o = MeasureOptionsFrom(c.exact, c.probe);
        EXPECT_EQ(o.ExactBtrfs, c.exactBtrfs) << (c.exact ? c.exact : "(unset)");
        EXPECT_EQ(o.ProbePath, c.probePath);
    }
}

TEST(MeasureOptions, TheHelpersTimeIsWholeSecondsUpToAnHour)
{
    struct Case {
        const char* seconds;
        int ms;
    };
    const int fallback = TMeasureOptions{}.ProbeTimeoutMs;
    const Case cases[] = {
        {nullptr, fallback}, {"", fallback},     {"1", 1000},      {"45", 45000},     {"3600", 3600000},
        {"0", fallback},     {"3601", fallback}, {"-5", fallback}, {"2.5", fallback}, {"99999", fallback},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeasureOptionsFrom(nullptr, nullptr, nullptr, c.seconds).ProbeTimeoutMs, c.ms)
            << (c.seconds ? c.seconds : "(unset)");
}
