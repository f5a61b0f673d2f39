#pragma once
// What a compress or decompress run prints of each path it switched: one
// text line per path as it is done, or one JSON object for the whole run.
#include "compress/CompressJob.h"

#include <cstdint>
#include <string>
#include <vector>

namespace densora::report {

// A named path switched and measured again.
struct SwitchedPath final {
    std::string path; // as named (exact bytes)
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
};

// "PATH    Size: 12 MB    Compresed: 3 MB    Ratio: 75 %" with its newline,
// the path escaped as the line-oriented outputs escape names.
[[nodiscard]] std::string SwitchedPathLine(const SwitchedPath& path);

// The run as one JSON object (with a newline after it): the command, each
// switched path's figures, the counts, the notes and every refusal.
[[nodiscard]] std::string FormatCompressJson(bool decompress, const std::vector<SwitchedPath>& done,
                                             const compress::JobResult& job);

} // namespace densora::report
