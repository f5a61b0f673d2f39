// The one status line on a terminal: what it says, and where it is drawn.
#include "report/ProgressLine.h"
#include "report/TextEscape.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

using namespace std::chrono_literals;

TEST(ProgressLine, WorkTextSaysDoneTotalPercentTimeLeftAndPath)
{
    using densora::report::ProgressLine;
    constexpr std::int64_t MB = 1024 * 1024;
    struct Case {
        const char* verb;
        std::int64_t done, total;
        std::chrono::milliseconds elapsed;
        const char* path;
        std::size_t width;
        const char* expected;
    } const cases[] = {
        {"Compressing", 312 * MB, 1248 * MB, 20s, "docs/a.bin", 100,
         "Compressing 312 MB of 1248 MB (25 %), about 1 min left  docs/a.bin"},
        {"Compressing", 300 * MB, 1200 * MB, 10s, "x", 100, "Compressing 300 MB of 1200 MB (25 %), about 30 s left  x"},
        {"Compressing", 1 * MB, 1200 * MB, 60s, "", 100, "Compressing 1024 KB of 1200 MB (0 %), about 20 h left"},
        // Too early to tell the time left; a total passed says 100 %, not more.
        {"Estimating", 10 * MB, 100 * MB, 500ms, "", 100, "Estimating 10240 KB of 100 MB (10 %)"},
        {"Compressing", 120 * MB, 100 * MB, 30s, "", 100, "Compressing 120 MB of 100 MB (100 %)"},
        // No total known: what is done only.
        {"Scanning", 5 * MB, 0, 30s, "src/deep", 100, "Scanning 5120 KB  src/deep"},
        // The path is shortened at its front to the width.
        {"Scanning", 0, 0, 1s, "/very/long/path/to/the/file.txt", 30, "Scanning 0 Bytes  .../file.txt"},
        // A control character in a path is escaped, never sent to the terminal.
        {"Scanning", 0, 0, 1s, "a\x1b[2Jb", 60, "Scanning 0 Bytes  a\\x1b[2Jb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressLine::WorkText(c.verb, c.done, c.total, c.elapsed, c.path, c.width), c.expected);
    for (const Case& c : cases)
        EXPECT_LE(
            densora::report::DisplayWidth(ProgressLine::WorkText(c.verb, c.done, c.total, c.elapsed, c.path, c.width)),
            c.width);
}

// The line is drawn on a terminal only: never into a pipe.
TEST(ProgressLine, DrawsOnATerminalAndNeverIntoAPipe)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        densora::report::ProgressLine onPipe(pipeFds[1]);
        EXPECT_FALSE(onPipe.Enabled());
        onPipe.ShowWork("Scanning", 1, 2, "x");
    }
    ::close(pipeFds[1]);
    char c;
    EXPECT_EQ(::read(pipeFds[0], &c, 1), 0);
    ::close(pipeFds[0]);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo terminal here";
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    {
        densora::report::ProgressLine onTerminal(slave);
        EXPECT_TRUE(onTerminal.Enabled());
        onTerminal.ShowWork("Compressing", 512, 1024, "docs/a.bin");
    }
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string drawn(buf, static_cast<std::size_t>(n));
    EXPECT_NE(drawn.find("\r\033[KCompressing 512 Bytes of 1024 Bytes (50 %)  docs/a.bin"), std::string::npos) << drawn;
    ::close(slave);
    ::close(master);
}
