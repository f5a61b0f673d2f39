/*
 * Hands out the lowest free identifier from a sorted set, with every member function locking the
 * same mutex.
 */
#include "shell/MenuCommandIds.h"

namespace densora::shell {

int CommandIdPool::Acquire()
{
    const std::lock_guard lock(mutex_);
    int id = 0;
    // Ascending order makes the first mismatch the lowest gap: {0, 1, 3} gives 2.
    for (int used : used_) {
        if (used != id)
            break;
        ++id;
    }
    used_.insert(id);
    return id;
}

void CommandIdPool::Release(int id)
{
    const std::lock_guard lock(mutex_);
    used_.erase(id);
}

bool CommandIdPool::InUse(int id) const
{
    const std::lock_guard lock(mutex_);
    return used_.count(id) != 0;
}

CommandIdPool& MenuCommandIds()
{
    static CommandIdPool pool;
    // Runs once, even when threads race here.
    static const bool reserved = [] {
        for (int i = 0; i < kReservedMenuCommands; ++i)
            (void)pool.Acquire();
        return true;
    }();
    (void)reserved;
    return pool;
}

} // namespace densora::shell
