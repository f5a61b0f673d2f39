#pragma once
// For a forked child of a test run as root: turn into the ordinary user
// "nobody" who still holds the read-search capability as permitted but not
// in force, as a program given it with setcap starts out.
#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace densora::test {

[[nodiscard]] inline bool BecomeNobodyHoldingReadSearch()
{
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        return false;
    cap_t caps = cap_init();
    const cap_value_t read = CAP_DAC_READ_SEARCH;
    cap_set_flag(caps, CAP_PERMITTED, 1, &read, CAP_SET);
    const bool set = cap_set_proc(caps) == 0;
    cap_free(caps);
    return set;
}

} // namespace densora::test
