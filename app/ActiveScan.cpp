#include "app/ActiveScan.h"

#include <mutex>

namespace {

std::mutex gActiveMutex;
std::shared_ptr<TScan> gActive;

// Lets go of scan if it is still the active one; the last reference may end
// the worker object, so that happens outside the lock.
void ClearIfActive(const TScan* scan)
{
    std::shared_ptr<TScan> was;
    {
        std::lock_guard lock(gActiveMutex);
        if (gActive.get() == scan)
            was.swap(gActive);
    }
}

} // namespace

std::shared_ptr<TScan> ActiveScan()
{
    std::lock_guard lock(gActiveMutex);
    return gActive;
}

void SetActiveScan(std::shared_ptr<TScan> scan)
{
    std::shared_ptr<TScan> next = scan;
    {
        std::lock_guard lock(gActiveMutex);
        gActive.swap(scan);
    }
    // Given after it is stored, so that a worker that has finished already
    // clears it at once. The identity is all the hook keeps: it never holds
    // the worker alive.
    if (next) {
        const TScan* self = next.get();
        next->SetOnFinished([self] { ClearIfActive(self); });
    }
    // The previous one (now in scan) is let go outside the lock.
}
