#include "platform/CrashHandler.h"

#include "platform/XdgBase.h"

#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace densora::platform {

namespace {

// Everything the signal path needs is prepared up front: it may only use
// async-signal-safe calls.
char g_folder[4096];
char g_program[64] = "densora";
// The program's build id in hex, which names the debug information (the
// package densora-dbgsym keeps it under lib/debug/.build-id/) that turns the
// report's offsets into functions and lines; empty when the program has none.
char g_buildId[2 * 64 + 1] = "";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
alignas(16) char g_altStack[64 * 1024]; // the main thread's; others make an AltSignalStack

// Threads that fault at once take turns: each writes its part of the report
// while holding g_writer (its thread id), and the process dies only once the
// last of them is done, so no part is cut short. A thread that waits longer
// than kPatience for its turn, or for the others to finish, goes on without
// them: a handler stuck in a damaged process must not keep it from dying.
std::atomic<pid_t> g_writer{0};
std::atomic<int> g_inHandler{0};  // threads between their fault and their end
std::atomic<int> g_report{-1};    // the report file, opened by the first writer
std::atomic<pid_t> g_aborting{0}; // the thread whose exception report ends in abort()
constexpr long kPatienceSeconds = 10;
constexpr std::size_t kKeptReports = 20; // per folder, of all programs together

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal path needs lock-free atomics");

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

std::size_t AppendHex(char* buf, std::size_t pos, std::size_t cap, unsigned long long v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v && n < 20);
    pos = Append(buf, pos, cap, "0x");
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

void WriteStr(int fd, const char* s)
{
    WriteAll(fd, s, std::strlen(s));
}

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

long long MonotonicSeconds()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec);
}

void Nap()
{
    const struct timespec ms {
        0, 1000 * 1000
    };
    ::nanosleep(&ms, nullptr);
}

// Waits for this thread's turn to write; false when it did not come in time.
bool TakeTurn(pid_t tid)
{
    const long long deadline = MonotonicSeconds() + kPatienceSeconds;
    pid_t none = 0;
    while (!g_writer.compare_exchange_weak(none, tid)) {
        none = 0;
        if (MonotonicSeconds() > deadline)
            return false;
        Nap();
    }
    return true;
}

// One thread's part of the report, to the report file and to stderr. The
// first part opens the file and writes its heading.
void Report(pid_t tid, const char* what, const char* detail)
{
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char head[512];
    std::size_t p = 0;
    int report = g_report.load();
    const bool first = report == -1;
    if (first) {
        report = OpenReport();
        g_report.store(report < 0 ? -2 : report);
        p = Append(head, p, sizeof head, "Densora crash report\nprogram: ");
        p = Append(head, p, sizeof head, g_program);
        p = Append(head, p, sizeof head, "\npid: ");
        p = AppendNumber(head, p, sizeof head, static_cast<unsigned long long>(::getpid()));
        if (g_buildId[0]) {
            p = Append(head, p, sizeof head, "\nbuild id: ");
            p = Append(head, p, sizeof head, g_buildId);
        }
        p = Append(head, p, sizeof head, "\n");
    } else {
        p = Append(head, p, sizeof head, "\n");
    }
    p = Append(head, p, sizeof head, "thread: ");
    p = AppendNumber(head, p, sizeof head, static_cast<unsigned long long>(tid));
    p = Append(head, p, sizeof head, "\nreason: ");
    p = Append(head, p, sizeof head, what);
    if (detail && *detail) {
        p = Append(head, p, sizeof head, ": ");
        p = Append(head, p, sizeof head, detail);
    }
    Append(head, p, sizeof head, "\nbacktrace:\n");
    char tail[64];
    p = Append(tail, 0, sizeof tail, "end of thread ");
    p = AppendNumber(tail, p, sizeof tail, static_cast<unsigned long long>(tid));
    Append(tail, p, sizeof tail, "\n");

    const int fds[2] = {report, STDERR_FILENO};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        WriteStr(fd, head);
        ::backtrace_symbols_fd(frames, n, fd);
        WriteStr(fd, tail);
        if (fd != STDERR_FILENO) {
            ::fsync(fd); // the process dies next; the file stays open for other threads' parts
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

// Ends this thread's part in the crash: lets the next writer go, waits until
// no other thread is still writing, then dies of the same signal, as if we
// had never been here.
[[noreturn]] void Finish(pid_t tid, int sig)
{
    pid_t self = tid;
    g_writer.compare_exchange_strong(self, 0);
    g_inHandler.fetch_sub(1);
    const long long deadline = MonotonicSeconds() + kPatienceSeconds;
    while (g_inHandler.load() > 0 && MonotonicSeconds() <= deadline)
        Nap();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs, so raise() only marks it
    // pending; unblocking it delivers it, now with its default action.
    ::raise(sig);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached for the fatal signals handled here; should it be, end the
    // process by force rather than return into the fault.
    ::_exit(128 + sig);
}

// A fault detected by the processor has an address worth reporting; a signal
// that someone sent (kill, raise, sigqueue) has a sender instead.
void Describe(char* detail, std::size_t cap, int sig, const siginfo_t* info)
{
    std::size_t p = Append(detail, 0, cap, "signal ");
    p = AppendNumber(detail, p, cap, static_cast<unsigned long long>(sig));
    if (info == nullptr)
        return;
    if (info->si_code > 0 && sig != SIGABRT) {
        p = Append(detail, p, cap, " at address ");
        AppendHex(detail, p, cap, reinterpret_cast<unsigned long long>(info->si_addr));
    } else if (info->si_code <= 0) {
        p = Append(detail, p, cap, " sent by process ");
        AppendNumber(detail, p, cap, static_cast<unsigned long long>(info->si_pid));
    }
}

void OnSignal(int sig, siginfo_t* info, void*)
{
    const pid_t tid = ::gettid();
    // The abort() that ends an exception report already written, or a fault
    // in this thread's own report: nothing more to write.
    if (g_aborting.load() == tid || g_writer.load() == tid)
        Finish(tid, sig);
    g_inHandler.fetch_add(1);
    if (TakeTurn(tid)) {
        char detail[96];
        Describe(detail, sizeof detail, sig, info);
        Report(tid, "fatal signal", detail);
    }
    Finish(tid, sig);
}

void OnTerminate()
{
    const pid_t tid = ::gettid();
    if (g_aborting.load() != tid && g_writer.load() != tid) {
        g_inHandler.fetch_add(1);
        if (TakeTurn(tid)) {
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
                    detail = "unknown type"; // not derived from std::exception: nothing more to tell
                }
            } else {
                detail = "std::terminate called without an active exception";
            }
            Report(tid, "unhandled exception", detail.c_str());
        }
        g_aborting.store(tid); // the SIGABRT handler finishes this thread's part
    }
    std::abort();
}

// Reports of every program (densora, densora-cli) pile up over the years;
// when a program starts, only the newest ones stay. A report that cannot be
// removed is named on stderr; one that another program removed first is
// simply gone.
void PruneReports(const char* folder, std::size_t keep)
{
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return; // no report written yet (ENOENT), or none that we could reach to prune
    struct Report {
        long long seconds;
        long nanoseconds;
        std::string name;
    };
    std::vector<Report> reports;
    const int dirFd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("crash-", 0) != 0 || name.size() < 10 || name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        reports.push_back({static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, name});
    }
    if (reports.size() > keep) {
        // Newest first; the name settles reports of the same instant.
        std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
            return std::tie(a.seconds, a.nanoseconds, a.name) > std::tie(b.seconds, b.nanoseconds, b.name);
        });
        for (std::size_t i = keep; i < reports.size(); ++i) {
            if (::unlinkat(dirFd, reports[i].name.c_str(), 0) != 0 && errno != ENOENT)
                std::fprintf(stderr, "%s: cannot remove the old crash report %s/%s: %s\n", g_program, folder,
                             reports[i].name.c_str(), std::strerror(errno));
        }
    }
    ::closedir(dir);
}

// The GNU build id note of the main program (the first object that
// dl_iterate_phdr lists), in hex.
int FindBuildId(struct dl_phdr_info* info, std::size_t, void*)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            const char* desc = name + ((note.n_namesz + 3) & ~3u);
            const char* next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > end)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                2 * note.n_descsz < sizeof g_buildId) {
                for (std::size_t k = 0; k < note.n_descsz; ++k) {
                    const auto byte = static_cast<unsigned char>(desc[k]);
                    g_buildId[2 * k] = "0123456789abcdef"[byte >> 4];
                    g_buildId[2 * k + 1] = "0123456789abcdef"[byte & 0xF];
                }
                g_buildId[2 * note.n_descsz] = '\0';
                return 1;
            }
            at = next;
        }
    }
    return 1; // only the main program counts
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

    if (g_folder[0])
        PruneReports(g_folder, kKeptReports);
    ::dl_iterate_phdr(FindBuildId, nullptr);

    // backtrace() loads libgcc on first use; do that now, not inside a signal.
    void* warm[2];
    (void)::backtrace(warm, 2);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr); // so a stack overflow can still be reported

    // The handler stays installed (no SA_RESETHAND), so that a second
    // thread's fault is reported too rather than ending the process in the
    // middle of the first report. While it runs, the fatal signals are
    // blocked: a fault inside the handler itself then ends the process at
    // once instead of entering it again.
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaddset(&sa.sa_mask, sig);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

const char* CrashReportFolder()
{
    return g_folder;
}

} // namespace densora::platform
