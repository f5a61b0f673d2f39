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
};

// The choice that DENSORA_BTRFS_EXACT, DENSORA_BTRFS_PROBE and
// DENSORA_BTRFS_FORGET_AFTER make; any value may be null (not set). Only an
// exact "0" turns the exact sizes off; the lot size is a number up to
// 1048576, anything else leaves the default.
[[nodiscard]] TMeasureOptions MeasureOptionsFrom(const char* exactBtrfs, const char* probePath,
                                                 const char* forgetAfter = nullptr);
// The same, read from this process's environment (for the front ends).
[[nodiscard]] TMeasureOptions MeasureOptionsFromEnvironment();
