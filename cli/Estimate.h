#pragma once
// densora-cli estimate: what compressing the children of a folder would save,
// in the report's three formats.
#include "cli/Report.h"
#include "estimate/Estimator.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace densora::cli {

// args: everything after the program name (the word "estimate" among them).
// readsEverything: the process could raise its read-all capability; when it
// could not, entries that stay unread are said to be closed to the user.
int RunEstimate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd,
                bool readsEverything = false);

[[nodiscard]] std::string FormatEstimate(const estimate::EstimateResult& result, ReportFormat format);

// "zstd level 3", "lzo".
[[nodiscard]] std::string AlgorithmText(const estimate::EstimateResult& result);

} // namespace densora::cli
