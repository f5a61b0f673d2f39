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
int RunEstimate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd);

[[nodiscard]] std::string FormatEstimate(const estimate::EstimateResult& result, ReportFormat format);

// "zstd level 3", "lzo".
[[nodiscard]] std::string AlgorithmText(const estimate::EstimateResult& result);

} // namespace densora::cli
