#pragma once
// Shell completions for densora-cli, written from the option tables, so they
// complete exactly what the parser takes.
#include <string>

namespace densora::cli {

// The completion script for shell ("bash", "zsh" or "fish"); empty for any
// other shell.
[[nodiscard]] std::string CompletionScript(const std::string& shell);

} // namespace densora::cli
