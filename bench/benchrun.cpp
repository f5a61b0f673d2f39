// Runs commands several times and reports, per command, the median wall time
// and the largest peak resident memory of its runs (from wait4's resource usage).
//   densora-benchrun REPEAT COMMAND [ARGS...] [-- COMMAND [ARGS...]]...
// Every command runs once to warm the cache; then the runs go round by round,
// one run of each command per round, so that a burst of load on the machine
// hits all of them alike. Output: one line "<median seconds> <peak KiB>" per
// command, in order; the commands' output goes to /dev/null. With
// DENSORA_BENCH_CPU=1 in the environment, a third column: the median
// processor seconds (user and system, with the children the command waited
// for), steadier than wall time on a machine shared with other work.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool RunOnce(char** argv, double& seconds, long& peakKiB, double& cpu)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "densora-benchrun: %s failed\n", argv[0]);
        return false;
    }
    seconds = took.count();
    peakKiB = ru.ru_maxrss;
    cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: densora-benchrun REPEAT COMMAND [ARGS...] [-- COMMAND [ARGS...]]...\n");
        return 2;
    }
    const int repeat = std::max(1, std::atoi(argv[1]));
    std::vector<char**> commands;
    commands.push_back(argv + 2);
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            argv[i] = nullptr; // ends the previous command's arguments
            if (i + 1 < argc)
                commands.push_back(argv + i + 1);
        }
    }
    std::vector<std::vector<double>> times(commands.size());
    std::vector<std::vector<double>> cpus(commands.size());
    std::vector<long> peaks(commands.size(), 0);
    const char* cpuWanted = std::getenv("DENSORA_BENCH_CPU");
    const bool withCpu = cpuWanted && std::strcmp(cpuWanted, "1") == 0;
    double s;
    long kib;
    double cpu;
    for (char** c : commands)
        if (!RunOnce(c, s, kib, cpu))
            return 1;
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (!RunOnce(commands[i], s, kib, cpu))
                return 1;
            times[i].push_back(s);
            cpus[i].push_back(cpu);
            peaks[i] = std::max(peaks[i], kib);
        }
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::sort(cpus[i].begin(), cpus[i].end());
        if (withCpu)
            std::printf("%.4f %ld %.4f\n", times[i][times[i].size() / 2], peaks[i], cpus[i][cpus[i].size() / 2]);
        else
            std::printf("%.4f %ld\n", times[i][times[i].size() / 2], peaks[i]);
    }
    return 0;
}
