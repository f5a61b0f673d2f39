#pragma once
// How sizes on disk are measured. The front ends choose (from their
// environment or command line) and hand the choice to each worker and walk;
// nothing in the core looks it up for itself.
#include <cstddef>
#include <string>

struct TMeasureOptions final {
    // false: btrfs is measured by st_blocks alone, as other file systems are
    // (the benchmark compares both ways).
    bool ExactBtrfs = true;
    // The size helper for ordinary users on btrfs: empty, looked for beside
    // the executable; "none", no helper.
    std::string ProbePath;
    // Extents that may be shared with no other file are counted, then asked
    // about in lots of this many: the ones that are not are let go, so that
    // a scan remembers the shared ones only. 0: every extent is remembered.
    std::size_t ForgetAfter = 16384;
    // How long the size helper may leave a request unanswered before it is
    // given up on and the rest is measured by st_blocks (said so).
    int ProbeTimeoutMs = 30000;
};

// The choice that DENSORA_BTRFS_EXACT, DENSORA_BTRFS_PROBE,
// DENSORA_BTRFS_FORGET_AFTER and DENSORA_BTRFS_PROBE_TIMEOUT make; any value
// may be null (not set). Only an exact "0" turns the exact sizes off; the
// lot size is a number up to 1048576, the helper's time whole seconds from
// 1 to 3600; anything else leaves the default.
[[nodiscard]] TMeasureOptions MeasureOptionsFrom(const char* exactBtrfs, const char* probePath,
                                                 const char* forgetAfter = nullptr, const char* probeTimeout = nullptr);
// The same, read from this process's environment (for the front ends).
[[nodiscard]] TMeasureOptions MeasureOptionsFromEnvironment();
