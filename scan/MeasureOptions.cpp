#include "scan/MeasureOptions.h"

#include <cstdlib>
#include <cstring>

TMeasureOptions MeasureOptionsFrom(const char* exactBtrfs, const char* probePath, const char* forgetAfter,
                                   const char* probeTimeout)
{
    TMeasureOptions o;
    o.ExactBtrfs = !(exactBtrfs && std::strcmp(exactBtrfs, "0") == 0);
    if (probePath)
        o.ProbePath = probePath;
    if (forgetAfter && *forgetAfter && std::strlen(forgetAfter) <= 7 &&
        std::strspn(forgetAfter, "0123456789") == std::strlen(forgetAfter)) {
        const auto n = static_cast<std::size_t>(std::strtoul(forgetAfter, nullptr, 10));
        if (n <= (std::size_t{1} << 20))
            o.ForgetAfter = n;
    }
    if (probeTimeout && *probeTimeout && std::strlen(probeTimeout) <= 4 &&
        std::strspn(probeTimeout, "0123456789") == std::strlen(probeTimeout)) {
        const long seconds = std::strtol(probeTimeout, nullptr, 10);
        if (seconds >= 1 && seconds <= 3600)
            o.ProbeTimeoutMs = static_cast<int>(seconds * 1000);
    }
    return o;
}

TMeasureOptions MeasureOptionsFromEnvironment()
{
    return MeasureOptionsFrom(std::getenv("DENSORA_BTRFS_EXACT"), std::getenv("DENSORA_BTRFS_PROBE"),
                              std::getenv("DENSORA_BTRFS_FORGET_AFTER"), std::getenv("DENSORA_BTRFS_PROBE_TIMEOUT"));
}
