// The window program's start and end as a user or a session sees them: text
// requests need no display, a missing display is a plain error (status 1,
// no crash report), and a SIGTERM or SIGHUP closes the window as its close
// button does, so its placement is saved.
#include "cli/CliRun.h"
#include "support/ProjectVersion.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace densora::test;
namespace fs = std::filesystem;

namespace {

constexpr char kNoDisplay[] =
    "densora: no display (set DISPLAY or WAYLAND_DISPLAY); densora-cli report FOLDER prints the same list\n";

std::size_t CrashReports(const std::string& stateHome)
{
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stateHome + "/densora", ec))
        n += e.path().filename().string().rfind("crash-", 0) == 0;
    return n;
}

TEST(Startup, HelpAndVersionNeedNoDisplay)
{
    TempTree t("startuptext");
    const std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + t.Path("state")};
    const ProgramResult help = RunCapture({DENSORA_GUI_PATH, "--help"}, env);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: densora [QT-OPTION]... [FOLDER]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("densora-cli report FOLDER"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const auto [product, file] = ProjectVersions();
    const ProgramResult version = RunCapture({DENSORA_GUI_PATH, "--version"}, env);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "densora " + product + "   (" + file + ")\n");
    EXPECT_EQ(CrashReports(t.Path("state")), 0u);
}

// Nothing names a display, or the one named has no server: status 1, the
// reason and the way to the same list on stderr, and no crash report.
TEST(Startup, WithoutADisplayTheProgramSaysSoAndEndsWithOne)
{
    TempTree t("startupnodisplay");
    t.Dir("folder");
    struct Case {
        const char* name;
        std::vector<std::string> display;
    };
    const Case cases[] = {
        {"no display named", {}},
        {"empty names", {"DISPLAY=", "WAYLAND_DISPLAY="}},
        {"an X display without a server", {"DISPLAY=:9731"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env{"LC_ALL=C",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + t.Path("home"),
                                     "XDG_CONFIG_HOME=" + t.Path("config"),
                                     "XDG_STATE_HOME=" + t.Path("state"),
                                     "XDG_RUNTIME_DIR=" + t.Path("runtime")};
        env.insert(env.end(), c.display.begin(), c.display.end());
        const ProgramResult r = RunCapture({DENSORA_GUI_PATH, t.Path("folder")}, env);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        const std::size_t n = sizeof kNoDisplay - 1;
        const std::string tail = r.err.size() >= n ? r.err.substr(r.err.size() - n) : r.err;
        EXPECT_EQ(tail, kNoDisplay) << c.name << ": " << r.err;
        EXPECT_EQ(CrashReports(t.Path("state")), 0u) << c.name;
    }
}

// Whether the process has a handler for sig yet (its SigCgt mask in /proc).
bool Catches(pid_t pid, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (sig - 1)) & 1u;
        }
    }
    return false;
}

// Waits for the child up to `seconds`; its wait status, or -1 if it still runs.
int WaitFor(pid_t pid, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The session ends: the window saves its placement as on a close.
TEST(Startup, AnEndingSessionSavesTheWindowsPlacement)
{
    for (const int sig : {SIGTERM, SIGHUP}) {
        TempTree t("startupsignal");
        t.Dir("home");
        t.File("folder/a", 1000);
        const std::string config = t.Path("config");
        std::vector<std::string> env{"LC_ALL=C",
                                     "PATH=/usr/bin:/bin",
                                     "QT_QPA_PLATFORM=offscreen",
                                     "HOME=" + t.Path("home"),
                                     "XDG_CONFIG_HOME=" + config,
                                     "XDG_STATE_HOME=" + t.Path("state"),
                                     "XDG_RUNTIME_DIR=" + t.Path("home")};
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        std::string program = DENSORA_GUI_PATH;
        std::string folder = t.Path("folder");
        char* argv[] = {program.data(), folder.data(), nullptr};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::execve(argv[0], argv, cenv.data());
            ::_exit(127);
        }
        // Once the handler is there the signal is not lost, even before the
        // window shows: it waits for the message loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Catches(pid, sig) && std::chrono::steady_clock::now() < deadline &&
               ::waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!Catches(pid, sig)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the window program never took over signal " << sig;
        }
        ASSERT_EQ(::kill(pid, sig), 0);
        const int status = WaitFor(pid, 60);
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "signal " << sig << " did not end the window program";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << ": wait status " << status;
        const std::string settings = ReadWholeFile(config + "/Densora/registry.reg");
        EXPECT_NE(settings.find("WindowPlacement\"=hex:"), std::string::npos) << "signal " << sig << ":\n" << settings;
        // Nor does the settings' lock stay behind.
        EXPECT_FALSE(fs::exists(config + "/Densora/registry.reg.lock"));
        EXPECT_EQ(CrashReports(t.Path("state")), 0u);
    }
}

// Starts program (argv[0] a full path) with env; its pid.
pid_t Start(std::vector<std::string> argv, std::vector<std::string> env, int keepFd = -1)
{
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// On X11 the window's class is what docks match against the desktop entry's
// StartupWMClass to group the window with its launcher: both must agree.
TEST(Startup, TheWindowsClassIsTheOneTheDesktopEntryNames)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xprop", X_OK) != 0 ||
        ::access("/usr/bin/xwininfo", X_OK) != 0)
        GTEST_FAIL() << "Xvfb, xprop or xwininfo is not installed (./dev installs xvfb and x11-utils)";
    const std::string entry = ReadWholeFile(std::string(DENSORA_SOURCE_DIR) + "/data/com.voxsoftware.Densora.desktop");
    const std::size_t at = entry.find("\nStartupWMClass=");
    ASSERT_NE(at, std::string::npos) << entry;
    const std::string wmClass = entry.substr(at + 16, entry.find('\n', at + 1) - at - 16);

    // Xvfb picks a free display and tells its number through a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t xvfb = Start(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-nolisten", "tcp", "-screen", "0", "800x600x24"},
        {"PATH=/usr/bin:/bin"}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string number;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeFds[0]);
    if (number.empty()) {
        Stop(xvfb);
        FAIL() << "Xvfb did not start";
    }
    const std::string display = "DISPLAY=:" + number;

    TempTree t("startupwmclass");
    t.Dir("folder");
    t.Dir("runtime");
    ASSERT_EQ(::chmod(t.Path("runtime").c_str(), 0700), 0);
    const pid_t window = Start({DENSORA_GUI_PATH, t.Path("folder")},
                               {"LC_ALL=C", "PATH=/usr/bin:/bin", display, "QT_QPA_PLATFORM=xcb",
                                "HOME=" + t.Path("home"), "XDG_CONFIG_HOME=" + t.Path("config"),
                                "XDG_STATE_HOME=" + t.Path("state"), "XDG_RUNTIME_DIR=" + t.Path("runtime")});
    // The main window is the one titled after the folder.
    std::string classes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (classes.empty() && std::chrono::steady_clock::now() < deadline) {
        const ProgramResult tree = RunCapture({"/usr/bin/xwininfo", "-root", "-tree"}, {"PATH=/usr/bin:/bin", display});
        for (const std::string& line : TextLines(tree.out)) {
            if (line.find("\"Densora - ") == std::string::npos)
                continue;
            std::istringstream words(line);
            std::string id;
            words >> id;
            classes = RunCapture({"/usr/bin/xprop", "-id", id, "WM_CLASS"}, {"PATH=/usr/bin:/bin", display}).out;
        }
        if (classes.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop(window);
    Stop(xvfb);
    EXPECT_EQ(classes, "WM_CLASS(STRING) = \"densora\", \"" + wmClass + "\"\n");
}

} // namespace
