// The command line's words, whatever a script or a user types: the parser of
// every command must either say why it did not understand them or hand back
// only options the command takes, with values it accepts, and operands that
// were words of the line. The same words read twice read the same: nothing of
// one parse may leak into the next.
#include "cli/OptionTable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace densora::cli;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool Same(const ParsedArgs& a, const ParsedArgs& b)
{
    if (a.error != b.error || a.operands != b.operands || a.options.size() != b.options.size())
        return false;
    for (std::size_t i = 0; i < a.options.size(); ++i)
        if (a.options[i].id != b.options[i].id || a.options[i].value != b.options[i].value)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<CommandSpec>& table = CommandTable();
    const CommandSpec& command = table[data[0] % table.size()];
    Check(FindCommand(command.name) == &command);
    // The words, split at each zero byte: one word may hold no NUL.
    std::vector<std::string> words(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    if (size == 1)
        words.clear();
    (void)FindCommand(words.empty() ? std::string() : words.front());
    Check(Synopsis(command).find(command.name) != std::string::npos);

    const ParsedArgs parsed = ParseArgs(command, words);
    Check(Same(parsed, ParseArgs(command, words)));
    if (!parsed.error.empty())
        return 0;

    std::size_t letters = 0;
    for (const std::string& w : words)
        letters += w.size();
    // A bundle gives one option per letter, never more.
    Check(parsed.options.size() <= letters);
    for (const ParsedOption& p : parsed.options) {
        const OptionSpec* spec = command.Find(p.id);
        Check(spec != nullptr);
        if (!spec->valueName)
            Check(p.value.empty());
        else if (!spec->values.empty())
            Check(std::find(spec->values.begin(), spec->values.end(), p.value) != spec->values.end());
    }
    for (const std::string& operand : parsed.operands)
        Check(std::find(words.begin(), words.end(), operand) != words.end());
    Check(parsed.operands.size() <= words.size());
    return 0;
}
