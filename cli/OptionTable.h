#pragma once
// The commands of densora-cli and the options each one takes, as one table:
// the parser, the help text and the shell completions are all made from it,
// so an option cannot be accepted without being documented, or the other
// way round.
#include <string>
#include <string_view>
#include <vector>

namespace densora::cli {

enum class OptionId {
    Help,
    Format,
    Bytes,
    Si,
    Sort,
    Ascending,
    Descending,
    OneFileSystem,
    Exclude,
    Quiet,
    Verbose,
    Threads,
    IncludeShared,
    Algorithm,
    Level,
    Force,
    Full,
};

// What the words after the options name, for the help and for completion.
enum class OperandKind {
    Folders,
    Paths
};

struct OptionSpec final {
    OptionId id;
    char shortName = 0; // 0: a long name only
    const char* longName = "";
    const char* valueName = nullptr; // nullptr: the option takes no value
    std::vector<std::string> values; // the only words it takes (checked and completed); empty: any
    const char* help = "";
};

struct CommandSpec final {
    const char* name = "";
    const char* operands = ""; // as the synopsis shows them: "[FOLDER]..."
    OperandKind operandKind = OperandKind::Folders;
    const char* summary = ""; // the paragraph the help gives the command
    std::vector<OptionSpec> options;

    [[nodiscard]] const OptionSpec* Find(OptionId id) const;
};

// Every command, in the order the help lists them.
[[nodiscard]] const std::vector<CommandSpec>& CommandTable();
[[nodiscard]] const CommandSpec* FindCommand(std::string_view name);

struct ParsedOption final {
    OptionId id;
    std::string value; // empty for an option without a value
};

struct ParsedArgs final {
    std::vector<ParsedOption> options; // in the order given
    std::vector<std::string> operands;
    // Not empty: the words were not understood, and this says why
    // ("unknown option --bogus for report").
    std::string error;
};

// The words after the command's name, read as GNU programs read theirs:
// short options bundled (-qx), --opt=value or --opt value, unambiguous
// abbreviations of long names, options and operands in any order, and
// everything after "--" an operand. An option the command does not take,
// a value outside the option's words, a missing value or a value given to
// an option that takes none is an error.
[[nodiscard]] ParsedArgs ParseArgs(const CommandSpec& command, const std::vector<std::string>& args);

// "densora-cli estimate [--algorithm zstd|lzo|zlib] ... FOLDER"
[[nodiscard]] std::string Synopsis(const CommandSpec& command);
// The help of one command: its synopsis, its paragraph and its options.
[[nodiscard]] std::string CommandHelp(const CommandSpec& command);
// How one option is written in a help list: "-x, --one-file-system".
[[nodiscard]] std::string OptionLabel(const OptionSpec& option);
// "report      lists every ..." filled to the terminal's usual width.
[[nodiscard]] std::string CommandParagraph(const CommandSpec& command);
// The lines of one option in a help list; takers (may be empty) names the
// commands that take it.
[[nodiscard]] std::string OptionHelpLines(const OptionSpec& option, const std::string& takers);

} // namespace densora::cli
