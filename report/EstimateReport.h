#pragma once
// What compressing the children of a folder would save, written in the
// report's three formats: by densora-cli estimate and the window's estimate box.
#include "estimate/Estimator.h"
#include "report/Report.h"

#include <string>

namespace densora::report {

[[nodiscard]] std::string FormatEstimate(const estimate::EstimateResult& result, ReportFormat format);
[[nodiscard]] std::string FormatEstimate(const estimate::EstimateResult& result, ReportFormat format,
                                         const OutputStyle& style);

// "zstd level 3", "lzo".
[[nodiscard]] std::string AlgorithmText(const estimate::EstimateResult& result);

} // namespace densora::report
