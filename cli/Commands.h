#pragma once
// densora-cli: the report of a folder and the compress / decompress commands.
#include <iosfwd>
#include <string>
#include <vector>

namespace densora::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // a compression was refused, or the output could not be written
constexpr int kExitUsage = 2;  // bad arguments, or a path that cannot be opened

// args without the program name. Progress goes to stderrFd (a terminal only).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int stderrFd = 2);

[[nodiscard]] std::string UsageText();

} // namespace densora::cli
