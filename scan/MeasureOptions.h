#pragma once
// How sizes on disk are measured. The front ends choose (from their
// environment or command line) and hand the choice to each worker and walk;
// nothing in the core looks it up for itself.
#include <string>

struct TMeasureOptions final {
    // false: btrfs is measured by st_blocks alone, as other file systems are
    // (the benchmark compares both ways).
    bool ExactBtrfs = true;
    // The size helper for ordinary users on btrfs: empty, looked for beside
    // the executable; "none", no helper.
    std::string ProbePath;
};

// The choice that DENSORA_BTRFS_EXACT and DENSORA_BTRFS_PROBE make; either
// value may be null (not set). Only an exact "0" turns the exact sizes off.
[[nodiscard]] TMeasureOptions MeasureOptionsFrom(const char* exactBtrfs, const char* probePath);
// The same, read from this process's environment (for the front ends).
[[nodiscard]] TMeasureOptions MeasureOptionsFromEnvironment();
