#pragma once
// densora-cli compress / decompress: switches each path (a file, or a
// folder's whole tree), prints its new sizes and then what was refused.
#include "platform/CompressionResult.h"
#include "report/Report.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace densora::cli {

struct CompressCommand final {
    bool decompress = false;
    bool includeShared = false; // rewrite data shared with a snapshot or another file too
    platform::CompressionAlgorithm algorithm = platform::CompressionAlgorithm::Default;
    int level = 0;                    // 0: the algorithm's default
    bool force = false;               // rewrite files already compressed with the asked algorithm
    bool oneFileSystem = false;       // -x: leave folders on other file systems as they are
    std::vector<std::string> exclude; // --exclude globs, matched against each entry's name
    bool verbose = false;             // list every refusal, not only the first few
    report::ReportFormat format = report::ReportFormat::Text;
    std::vector<std::string> paths;
    TMeasureOptions measure; // how the new sizes on disk are measured
};

// How many refusals the text output lists without --verbose.
inline constexpr std::size_t kRefusalsShown = 10;

// Every path is tried. Exit status: kExitUsage when a path cannot be opened,
// else kExitFailed when anything was refused (or the output could not be
// written), else kExitOk.
int RunCompressCommand(const CompressCommand& command, std::ostream& out, std::ostream& err, int stderrFd);

} // namespace densora::cli
