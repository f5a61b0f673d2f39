#include "platform/AltSignalStack.h"
#include "platform/CrashHandler.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        if (!freopen(stderrPath, "w", stderr))
            ::_exit(90);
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

// What readelf reads from this test program's file.
std::string BuildIdOfThisProgram()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    const std::string out = "/tmp/densora-crash-buildid-" + std::to_string(::getpid());
    const std::string command = "readelf -n '" + std::string(path) + "' > '" + out + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    const std::string s = text.str();
    const std::size_t at = s.find("Build ID: ");
    if (at == std::string::npos)
        return {};
    return s.substr(at + 10, s.find('\n', at) - at - 10);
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
    // The build id that finds the debug information for the offsets below.
    const std::string id = BuildIdOfThisProgram();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(report.find("\nbuild id: " + id + "\n"), std::string::npos) << report;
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
    const int status = RunCrashingChild(
        blocked, [] { Fault(); }, errPath.c_str());
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_NE(err.str().find("fatal signal: signal 11"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("report written to"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("(no report file: cannot write in " + blocked + "/densora)"), std::string::npos)
        << err.str();
}

namespace {

// Two threads that fault at the same moment, each at its own address.
void TwoThreadsFaultAtOnce()
{
    std::atomic<int> ready{0};
    const auto fault = [&](std::uintptr_t address) {
        const densora::platform::AltSignalStack altStack;
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        *reinterpret_cast<volatile int*>(address) = 1;
    };
    std::thread a(fault, 0x10);
    std::thread b(fault, 0x20);
    a.join();
    b.join();
}

volatile int g_depthLimit = 1 << 30; // far beyond any stack; the compiler cannot know

[[gnu::noinline]] int Recurse(int depth)
{
    if (depth >= g_depthLimit)
        return 0;
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Both faults are in the one report, each part whole (its backtrace and its
// end line), and the process dies of the signal only after both.
TEST(CrashHandler, TwoThreadsFaultingAtOnceBothReachTheReport)
{
    // On a busy machine the second thread may be held off the processor
    // until the first has reported and ended the process: then only one
    // fault happened, and one whole part is right. Such a run is tried
    // again. A handler that did not wait for the other writer would lose
    // the second part every time, and still fails here.
    std::string report;
    int status = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const densora::test::TempTree dir("crash");
        status = RunCrashingChild(dir.Root(), [] { TwoThreadsFaultAtOnce(); });
        report = OnlyReport(dir.Root());
        if (Count(report, "\nthread: ") != 1u || Count(report, "\nend of thread ") != 1u)
            break;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(Count(report, "Densora crash report"), 1u) << report;
    EXPECT_EQ(Count(report, "\nthread: "), 2u) << report;
    EXPECT_EQ(Count(report, "backtrace:\n"), 2u) << report;
    EXPECT_EQ(Count(report, "\nend of thread "), 2u) << report;
    EXPECT_NE(report.find("fatal signal: signal 11 at address 0x10\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fatal signal: signal 11 at address 0x20\n"), std::string::npos) << report;
    EXPECT_EQ(report.back(), '\n');
}

// A worker thread that overflows its stack is reported from the signal stack
// it made for itself.
TEST(CrashHandler, AStackOverflowInAWorkerThreadIsReported)
{
    const densora::test::TempTree dir("crash");
    const int status = RunCrashingChild(dir.Root(), [] {
        std::thread worker([] {
            const densora::platform::AltSignalStack altStack;
            if (!altStack.Active())
                ::_exit(3);
            ::_exit(Recurse(0) == 0 ? 4 : 5);
        });
        worker.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = OnlyReport(dir.Root());
    EXPECT_NE(report.find("fatal signal: signal 11 at address 0x"), std::string::npos) << report;
    EXPECT_NE(report.find("\nend of thread "), std::string::npos) << report;
}

// The address only means something for a fault the processor raised; a
// signal sent with kill carries the sender's process id in its place.
TEST(CrashHandler, OnlyARealFaultNamesAnAddress)
{
    struct Case {
        const char* what;
        void (*crash)();
        int signal;
        std::string expected;
        const char* absent;
    };
    const std::vector<Case> cases = {
        {"fault",
         [] {
             volatile std::uintptr_t where = 0x40;
             *reinterpret_cast<volatile int*>(where) = 1;
         },
         SIGSEGV, "fatal signal: signal 11 at address 0x40\n", "sent by"},
        {"kill", [] { ::kill(::getpid(), SIGBUS); }, SIGBUS, "fatal signal: signal 7 sent by process ", "address"},
        {"raise", [] { ::raise(SIGFPE); }, SIGFPE, "fatal signal: signal 8 sent by process ", "address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const densora::test::TempTree dir("crash");
        const int status = RunCrashingChild(dir.Root(), c.crash);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const std::string report = OnlyReport(dir.Root());
        const std::size_t at = report.find(c.expected);
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_EQ(report.find(c.absent), std::string::npos) << report;
        if (c.expected.back() == ' ') { // the sender is the child itself
            EXPECT_EQ(std::stoi(report.substr(at + c.expected.size())),
                      std::stoi(report.substr(report.find("pid: ") + 5)));
        }
    }
}

// Reports do not pile up: a program that starts keeps the newest 20 of all
// programs' reports and leaves everything else in the folder alone; the
// crash that follows adds its own.
TEST(CrashHandler, OnlyTheNewestTwentyReportsAreKept)
{
    const densora::test::TempTree dir("crashprune");
    dir.Dir("densora");
    const auto make = [&](const std::string& name, long age) {
        const std::string path = dir.Path("densora/" + name);
        std::ofstream(path) << name;
        const struct timespec times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    // 25 reports, the oldest with the largest number; their names sort the
    // other way, so only the times can tell which are new.
    for (int i = 0; i < 25; ++i)
        make("crash-" + std::string(i % 2 ? "densora" : "densora-cli") + "-" + std::to_string(1000 + 24 - i) + "-1.txt",
             i);
    make("notes.txt", 1000);       // not a report
    make("crash-unfinished", 999); // not a report's name
    dir.Dir("densora/crash-folder-1.txt");

    const int status = RunCrashingChild(dir.Root(), [] {});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path("densora")))
        left.insert(e.path().filename().string());
    std::set<std::string> expected{"notes.txt", "crash-unfinished", "crash-folder-1.txt"};
    for (int i = 0; i < 20; ++i)
        expected.insert("crash-" + std::string(i % 2 ? "densora" : "densora-cli") + "-" +
                        std::to_string(1000 + 24 - i) + "-1.txt");
    EXPECT_EQ(left, expected);

    const int crashed = RunCrashingChild(dir.Root(), [] { Fault(); });
    ASSERT_TRUE(WIFSIGNALED(crashed));
    std::size_t reports = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path("densora"))) {
        const std::string name = e.path().filename().string();
        reports += e.is_regular_file() && name.rfind("crash-", 0) == 0 && name.size() > 4 &&
                   name.compare(name.size() - 4, 4, ".txt") == 0;
    }
    EXPECT_EQ(reports, 21u) << "the newest 20 before the start, and the new one";
}
