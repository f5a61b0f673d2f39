#include "platform/CrashHandler.h"

#include "platform/XdgBase.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace densora::platform {

namespace {

// Everything the signal path needs is prepared up front: it may only use
// async-signal-safe calls.
char g_folder[4096];
char g_program[64] = "densora";
std::atomic<bool> g_reporting{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
alignas(16) char g_altStack[64 * 1024];

std::size_t Append(char* buf, std::size_t pos, std::size_t cap, const char* s)
{
    while (*s && pos + 1 < cap)
        buf[pos++] = *s++;
    buf[pos] = '\0';
    return pos;
}

std::size_t AppendNumber(char* buf, std::size_t pos, std::size_t cap, unsigned long long v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 24);
    while (n > 0 && pos + 1 < cap)
        buf[pos++] = digits[--n];
    buf[pos] = '\0';
    return pos;
}

void WriteAll(int fd, const char* s, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void WriteStr(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

// mkdir -p of the report folder, made only when there is something to report
// (mkdir is async-signal-safe).
void MakeFolder()
{
    char partial[sizeof g_folder];
    for (std::size_t i = 0; g_folder[i]; ++i) {
        partial[i] = g_folder[i];
        if (i > 0 && g_folder[i + 1] == '/') {
            partial[i + 1] = '\0';
            ::mkdir(partial, 0700);
        }
    }
    ::mkdir(g_folder, 0700);
}

int OpenReport()
{
    if (!g_folder[0])
        return -1;
    MakeFolder();
    char path[4200];
    std::size_t p = Append(path, 0, sizeof path, g_folder);
    p = Append(path, p, sizeof path, "/crash-");
    p = Append(path, p, sizeof path, g_program);
    p = Append(path, p, sizeof path, "-");
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    p = AppendNumber(path, p, sizeof path, static_cast<unsigned long long>(ts.tv_sec));
    p = Append(path, p, sizeof path, "-");
    p = AppendNumber(path, p, sizeof path, static_cast<unsigned long long>(::getpid()));
    Append(path, p, sizeof path, ".txt");
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void Report(const char* what, const char* detail)
{
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char head[512];
    std::size_t p = Append(head, 0, sizeof head, "Densora crash report\nprogram: ");
    p = Append(head, p, sizeof head, g_program);
    p = Append(head, p, sizeof head, "\npid: ");
    p = AppendNumber(head, p, sizeof head, static_cast<unsigned long long>(::getpid()));
    p = Append(head, p, sizeof head, "\nreason: ");
    p = Append(head, p, sizeof head, what);
    if (detail && *detail) {
        p = Append(head, p, sizeof head, ": ");
        p = Append(head, p, sizeof head, detail);
    }
    Append(head, p, sizeof head, "\nbacktrace:\n");

    const int report = OpenReport();
    const int fds[2] = {report, STDERR_FILENO};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        WriteStr(fd, head);
        ::backtrace_symbols_fd(frames, n, fd);
        if (fd != STDERR_FILENO) {
            ::fsync(fd);
            ::close(fd);
        } else if (report >= 0) {
            WriteStr(fd, "(report written to ");
            WriteStr(fd, g_folder);
            WriteStr(fd, ")\n");
        } else if (g_folder[0]) {
            // Say so rather than send the user looking for a file that is not there.
            WriteStr(fd, "(no report file: cannot write in ");
            WriteStr(fd, g_folder);
            WriteStr(fd, ")\n");
        }
    }
}

void OnSignal(int sig, siginfo_t* info, void*)
{
    if (!g_reporting.exchange(true)) {
        char detail[96];
        std::size_t p = Append(detail, 0, sizeof detail, "signal ");
        p = AppendNumber(detail, p, sizeof detail, static_cast<unsigned long long>(sig));
        if (info && (sig == SIGSEGV || sig == SIGBUS)) {
            p = Append(detail, p, sizeof detail, " at address ");
            AppendNumber(detail, p, sizeof detail, reinterpret_cast<unsigned long long>(info->si_addr));
        }
        Report("fatal signal", detail);
    }
    // Die of the same signal, as if we had never been here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void OnTerminate()
{
    if (!g_reporting.exchange(true)) {
        std::string detail = "unknown type";
        if (auto eptr = std::current_exception()) {
            try {
                std::rethrow_exception(eptr);
            } catch (const std::exception& e) {
                int status = 0;
                char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
                detail = std::string(status == 0 && name ? name : typeid(e).name()) + ": " + e.what();
                std::free(name);
            } catch (...) {
            }
        } else {
            detail = "std::terminate called without an active exception";
        }
        Report("unhandled exception", detail.c_str());
    }
    std::abort();
}

} // namespace

void InstallCrashHandler(const char* programName)
{
    if (programName && *programName) {
        const char* base = std::strrchr(programName, '/');
        base = base ? base + 1 : programName;
        std::size_t i = 0;
        for (; base[i] && i + 1 < sizeof g_program; ++i) {
            const char c = base[i];
            g_program[i] = (c == '/' || c == ' ') ? '_' : c;
        }
        g_program[i] = '\0';
    }

    std::string folder = StateHome();
    if (!folder.empty()) {
        folder += "/densora";
        if (folder.size() < sizeof g_folder)
            std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
    }

    // backtrace() loads libgcc on first use; do that now, not inside a signal.
    void* warm[2];
    (void)::backtrace(warm, 2);

    stack_t ss {};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr); // so a stack overflow can still be reported

    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

const char* CrashReportFolder() { return g_folder; }

} // namespace densora::platform
