#include "scan/MeasureOptions.h"

#include <cstdlib>
#include <cstring>

TMeasureOptions MeasureOptionsFrom(const char* exactBtrfs, const char* probePath)
{
    TMeasureOptions o;
    o.ExactBtrfs = !(exactBtrfs && std::strcmp(exactBtrfs, "0") == 0);
    if (probePath)
        o.ProbePath = probePath;
    return o;
}

TMeasureOptions MeasureOptionsFromEnvironment()
{
    return MeasureOptionsFrom(std::getenv("DENSORA_BTRFS_EXACT"), std::getenv("DENSORA_BTRFS_PROBE"));
}
