#pragma once
// densora-cli estimate: what compressing the children of a folder would save,
// in the report's three formats (report/EstimateReport.h writes them).
#include "estimate/Estimator.h"
#include "report/EstimateReport.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace densora::cli {

struct EstimateCommand final {
    std::string folder;
    std::optional<estimate::Algorithm> algorithm;
    std::optional<int> level;
    bool full = false;
    unsigned threads = 0; // 0: one per processor
    report::ReportFormat format = report::ReportFormat::Text;
    report::OutputStyle style;
    // The process could raise its read-all capability; when it could not,
    // entries that stay unread are said to be closed to the user.
    bool readsEverything = false;
};

// stderrFd: where the progress line goes (a terminal only; -1: none).
int RunEstimate(const EstimateCommand& command, std::ostream& out, std::ostream& err, int stderrFd);

} // namespace densora::cli
