/*
 * Keeps a capped, mutex-guarded list of failed paths.
 */
#include "scan/ScanGaps.h"

void TScanGaps::Name(std::string path, int error)
{
    std::lock_guard lock(mutex_);
    if (names_.size() < kMaxNamed)
        names_.push_back(Named{std::move(path), error});
}

std::vector<TScanGaps::Named> TScanGaps::Names() const
{
    std::lock_guard lock(mutex_);
    // The copy stays valid while walkers add more.
    return names_;
}
