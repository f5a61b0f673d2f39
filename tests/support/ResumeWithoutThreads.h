#pragma once
// A worker resumed where no thread can start: for what a worker must still
// do when its thread never runs.
#include "scan/ScanThread.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <system_error>

namespace densora::test {

// How the child process ended.
enum class ResumeOutcome {
    CheckHeld,     // Resume threw and check() was true
    CheckFailed,   // Resume threw and check() was false
    NoLimit,       // the process limit could not be set
    ThreadStarted, // the limit did not stop the thread here: nothing shown
    Crashed,       // the child did not exit normally
};

// In a child process held to one process (as an ordinary user, since root
// is not held to it), makes a worker with make, resumes it and, once Resume
// has thrown, answers check().
inline ResumeOutcome ResumeWithoutThreads(const std::function<std::shared_ptr<TScan>()>& make,
                                          const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child < 0)
        return ResumeOutcome::Crashed;
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const rlimit limit{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(3);
        std::shared_ptr<TScan> scan = make();
        bool threw = false;
        try {
            scan->Resume();
        } catch (const std::system_error&) {
            threw = true;
        }
        if (!threw)
            ::_exit(4);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return ResumeOutcome::Crashed;
    switch (WEXITSTATUS(status)) {
    case 0:
        return ResumeOutcome::CheckHeld;
    case 1:
        return ResumeOutcome::CheckFailed;
    case 3:
        return ResumeOutcome::NoLimit;
    case 4:
        return ResumeOutcome::ThreadStarted;
    default:
        return ResumeOutcome::Crashed;
    }
}

} // namespace densora::test
