#include "platform/UsableCores.h"

#include <sched.h>

#include <thread>

namespace densora::platform {

std::size_t UsableCores() noexcept
{
    // hardware_concurrency() counts the processors online: pinned to two of
    // fifteen, a pool of fifteen threads would take turns on two, each with
    // buffers of its own and each batch smaller.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<std::size_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

} // namespace densora::platform
