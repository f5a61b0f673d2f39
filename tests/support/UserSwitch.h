#pragma once
// For a forked child of a test run as root: turn into the ordinary user
// "nobody" who still holds the read-search capability as permitted but not
// in force, as a program given it with setcap starts out.
#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace densora::test {

[[nodiscard]] inline bool BecomeNobodyHoldingReadSearch()
{
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
        return false;
    cap_t caps = cap_init();
    const cap_value_t read = CAP_DAC_READ_SEARCH;
    cap_set_flag(caps, CAP_PERMITTED, 1, &read, CAP_SET);
    const bool set = cap_set_proc(caps) == 0;
    cap_free(caps);
    return set;
}

// Runs check in a forked child that has become the ordinary user nobody,
// holding the read-search capability as permitted (not in force) when asked.
// The child's exit status: 0 check held, 1 it did not, 3 no user switch; -1
// when the child could not be run.
[[nodiscard]] inline int AsNobody(bool holdingReadSearch, const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const bool switched = holdingReadSearch
                                  ? BecomeNobodyHoldingReadSearch()
                                  : ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                                        ::setresuid(65534, 65534, 65534) == 0;
        ::_exit(!switched ? 3 : check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace densora::test
