#include "platform/CrashHandler.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs crash() in a child whose crash handler reports into stateHome, and
// returns how the child ended. The child's stderr goes to stderrPath.
template <typename F>
int RunCrashingChild(const std::string& stateHome, F crash, const char* stderrPath = "/dev/null")
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        // Keep the test log readable: the report also goes to stderr.
        freopen(stderrPath, "w", stderr);
        densora::platform::InstallCrashHandler("crash-test");
        // noexcept: an exception must end in std::terminate, not in the test runner.
        [&]() noexcept { crash(); }();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::string OnlyReport(const std::string& stateHome)
{
    std::string text;
    int count = 0;
    for (const auto& e : fs::directory_iterator(stateHome + "/densora")) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        ++count;
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(count, 1);
    return text;
}

[[gnu::noinline]] void Fault()
{
    ::raise(SIGSEGV);
}

} // namespace

TEST(CrashHandler, AFatalSignalLeavesAReportAndTheSameSignal)
{
    const densora::test::TempTree dir("crash");
    const int status = RunCrashingChild(dir.Root(), [] { Fault(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = OnlyReport(dir.Root());
    EXPECT_NE(report.find("Densora crash report"), std::string::npos);
    EXPECT_NE(report.find("program: crash-test"), std::string::npos);
    EXPECT_NE(report.find("fatal signal: signal 11"), std::string::npos);
    EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
    // At least a few frames follow the heading.
    EXPECT_GT(report.size() - report.find("backtrace:\n"), 40u);
}

TEST(CrashHandler, AnUnhandledExceptionIsNamedInTheReport)
{
    const densora::test::TempTree dir("crash");
    const int status = RunCrashingChild(dir.Root(), [] { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::string report = OnlyReport(dir.Root());
    EXPECT_NE(report.find("unhandled exception: std::runtime_error: disk on fire"), std::string::npos) << report;
    // The abort that follows must not write a second report.
    EXPECT_EQ(report.find("fatal signal"), std::string::npos);
}

TEST(CrashHandler, StderrDoesNotPointToAReportThatCouldNotBeWritten)
{
    const densora::test::TempTree dir("crash");
    // The state home is a plain file: no folder, so no report file, can be made in it.
    const std::string blocked = dir.Root() + "/blocked";
    std::ofstream(blocked) << "x";
    const std::string errPath = dir.Root() + "/stderr";
    const int status = RunCrashingChild(blocked, [] { Fault(); }, errPath.c_str());
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_NE(err.str().find("fatal signal: signal 11"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("report written to"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("(no report file: cannot write in " + blocked + "/densora)"), std::string::npos)
        << err.str();
}
