#pragma once
// An independent count of a btrfs tree's figures for tests of the scan's
// totals: one plain tree search per file, then each (device, inode) once and
// each disk extent once over all the given trees, as du and compsize count.
#include <cstdint>
#include <string>
#include <vector>

namespace densora::test {

struct CountedFigures final {
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    friend bool operator==(const CountedFigures&, const CountedFigures&) = default;
};

// Each path is a tree or a single entry; folders themselves count nothing,
// a symbolic link its length (btrfs keeps its target inline).
[[nodiscard]] CountedFigures IndependentBtrfsCount(const std::vector<std::string>& trees);

} // namespace densora::test
