// densora-cli's option tables: how words are read, what each command refuses,
// and that the help and the shell completions say what the parser takes.
#include "cli/CliInProcess.h"
#include "cli/CliRun.h"
#include "cli/Commands.h"
#include "cli/Completion.h"
#include "cli/OptionTable.h"
#include "support/LoopMount.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <sstream>

using namespace densora::test;
using densora::cli::OptionId;

namespace {

const densora::cli::CommandSpec& Command(const char* name)
{
    const densora::cli::CommandSpec* c = densora::cli::FindCommand(name);
    EXPECT_NE(c, nullptr) << name;
    return *c;
}

// The options as "id=value" words, for comparing with a table.
std::vector<std::string> Words(const densora::cli::ParsedArgs& p)
{
    std::vector<std::string> w;
    for (const auto& o : p.options)
        w.push_back(std::to_string(static_cast<int>(o.id)) + "=" + o.value);
    return w;
}

std::string W(OptionId id, const std::string& value = {})
{
    return std::to_string(static_cast<int>(id)) + "=" + value;
}

TEST(OptionTable, ReadsWordsAsGnuProgramsDo)
{
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::vector<std::string> options;
        std::vector<std::string> operands;
    } const cases[] = {
        {"report", {"-qx", "a"}, {W(OptionId::Quiet), W(OptionId::OneFileSystem)}, {"a"}},
        {"report",
         {"-bqvx"},
         {W(OptionId::Bytes), W(OptionId::Quiet), W(OptionId::Verbose), W(OptionId::OneFileSystem)},
         {}},
        {"report", {"--format=json", "a"}, {W(OptionId::Format, "json")}, {"a"}},
        {"report", {"--format", "tsv", "a", "b"}, {W(OptionId::Format, "tsv")}, {"a", "b"}},
        // Options after operands, and "--" ending the options.
        {"report", {"a", "--sort=name", "b"}, {W(OptionId::Sort, "name")}, {"a", "b"}},
        {"report", {"--", "-x", "--format=json"}, {}, {"-x", "--format=json"}},
        {"report", {"-q", "--", "-"}, {W(OptionId::Quiet)}, {"-"}},
        // An unambiguous abbreviation, and a value that starts with a dash.
        {"report", {"--fo", "json", "--exclude", "-*"}, {W(OptionId::Format, "json"), W(OptionId::Exclude, "-*")}, {}},
        {"compress",
         {"--level", "-3", "--algorithm=zstd", "p"},
         {W(OptionId::Level, "-3"), W(OptionId::Algorithm, "zstd")},
         {"p"}},
        {"compress",
         {"--exclude=*.jpg", "--exclude", "*.png", "-x", "p"},
         {W(OptionId::Exclude, "*.jpg"), W(OptionId::Exclude, "*.png"), W(OptionId::OneFileSystem)},
         {"p"}},
        {"estimate", {"-q", "--full", "f"}, {W(OptionId::Quiet), W(OptionId::Full)}, {"f"}},
    };
    for (const Case& c : cases) {
        const auto p = densora::cli::ParseArgs(Command(c.command), c.args);
        const std::string label = std::string(c.command) + " " + c.args.front();
        EXPECT_EQ(p.error, "") << label;
        EXPECT_EQ(Words(p), c.options) << label;
        EXPECT_EQ(p.operands, c.operands) << label;
    }
}

TEST(OptionTable, SaysWhatItDoesNotUnderstand)
{
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* error;
    } const cases[] = {
        {"report", {"--include-shared", "a"}, "unknown option --include-shared for report"},
        {"report", {"-qZ", "a"}, "unknown option -Z for report"},
        {"report", {"--bytes=1"}, "option --bytes takes no value"},
        {"report", {"a", "--format"}, "option --format needs a value"},
        {"report", {"--format", "xml"}, "invalid value 'xml' for --format (report: text, tsv, json)"},
        {"report", {"--s", "name"}, "option --s is ambiguous for report (--si, --sort)"},
        {"report", {"--algorithm", "zstd"}, "unknown option --algorithm for report"},
        {"compress", {"--format", "tsv", "p"}, "invalid value 'tsv' for --format (compress: text, json)"},
        {"compress", {"--sort=name", "p"}, "unknown option --sort for compress"},
        {"decompress", {"--algorithm", "zstd", "p"}, "unknown option --algorithm for decompress"},
        {"decompress", {"--force", "p"}, "unknown option --force for decompress"},
        {"estimate", {"--exclude", "x", "f"}, "unknown option --exclude for estimate"},
        {"estimate", {"--algorithm", "lz4", "f"}, "invalid value 'lz4' for --algorithm (estimate: zstd, lzo, zlib)"},
    };
    for (const Case& c : cases) {
        const auto p = densora::cli::ParseArgs(Command(c.command), c.args);
        EXPECT_EQ(p.error, c.error) << c.command << " " << c.args.front();
    }
}

// Command lines drawn at random from the words the tables know, and from
// words they do not: each parse either says what it did not understand or
// accounts for every word, as an option, an option's value or an operand.
TEST(OptionTable, RandomCommandLinesAreReadOrRefusedWholly)
{
    const std::vector<std::string> vocabulary{"-q",
                                              "-x",
                                              "-qx",
                                              "-bv",
                                              "-Z",
                                              "--",
                                              "-",
                                              "--format",
                                              "--format=json",
                                              "--format=xml",
                                              "json",
                                              "tsv",
                                              "--sort",
                                              "name",
                                              "--exclude",
                                              "*.o",
                                              "--exclude=",
                                              "--level",
                                              "-3",
                                              "--level=99",
                                              "--algorithm=zstd",
                                              "--threads",
                                              "2",
                                              "--full",
                                              "--force",
                                              "--bytes=1",
                                              "--si",
                                              "--s",
                                              "--fo",
                                              "--help",
                                              "a",
                                              "b",
                                              "-x=1",
                                              "\xff",
                                              "--include-shared",
                                              "--verbose",
                                              "--one-file-system"};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 3000; ++round) {
        const densora::cli::CommandSpec& c = densora::cli::CommandTable()[next() % densora::cli::CommandTable().size()];
        std::vector<std::string> args;
        const int n = static_cast<int>(next() % 7);
        for (int i = 0; i < n; ++i)
            args.push_back(vocabulary[next() % vocabulary.size()]);
        const auto p = densora::cli::ParseArgs(c, args);
        if (!p.error.empty())
            continue;
        std::size_t accounted = p.operands.size();
        for (const auto& o : p.options) {
            const densora::cli::OptionSpec* spec = c.Find(o.id);
            ASSERT_NE(spec, nullptr);
            if (!spec->values.empty()) {
                EXPECT_NE(std::find(spec->values.begin(), spec->values.end(), o.value), spec->values.end());
            }
            ++accounted;
        }
        for (const std::string& operand : p.operands)
            EXPECT_NE(std::find(args.begin(), args.end(), operand), args.end()) << operand;
        // Bundles give several options for one word, "--" and values none
        // of their own: never more options and operands than words allow.
        std::size_t letters = 0;
        for (const std::string& a : args)
            letters += a.size() > 1 && a[0] == '-' && a[1] != '-' ? a.size() - 1 : 1;
        EXPECT_LE(accounted, letters);
    }
}

// Whole command lines: what a command does not implement, or a value out of
// its range, exits 2 with the reason and prints nothing on stdout.
TEST(OptionTable, EveryCommandRefusesWhatItDoesNotTakeWithExitTwo)
{
    TempTree t("cliopts");
    t.File("f", 10);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"report", "--include-shared", t.Root()}, "unknown option --include-shared for report"},
        {{"compress", "--format", "tsv", t.Path("f")}, "invalid value 'tsv' for --format"},
        {{"decompress", "--level", "3", t.Path("f")}, "unknown option --level for decompress"},
        {{"estimate", "--sort", "name", t.Root()}, "unknown option --sort for estimate"},
        {{"compress", "--algorithm", "zstd", "--level", "0", t.Path("f")}, "level 0 is not one of zstd's levels"},
        {{"compress", "--algorithm", "zstd", "--level", "16", t.Path("f")}, "level 16 is not one of zstd's levels"},
        {{"compress", "--algorithm", "zstd", "--level", "-16", t.Path("f")}, "level -16 is not one of zstd's levels"},
        {{"compress", "--algorithm=zlib", "--level=10", t.Path("f")}, "level 10 is not one of zlib's levels"},
        {{"compress", "--algorithm=lzo", "--level=1", t.Path("f")}, "lzo's levels (it has none)"},
        {{"compress", "--level", "three", t.Path("f")}, "invalid value 'three' for --level"},
        {{"report", "--threads", "0", t.Root()}, "invalid value '0' for --threads"},
        {{"report", "--threads=many", t.Root()}, "invalid value 'many' for --threads"},
        {{"compress", "--exclude=", t.Path("f")}, "--exclude needs a non-empty PATTERN"},
        {{"--format", "json", "report", t.Root()}, "options go after the command"},
        {{"report", "--bogus", t.Root()}, "Try 'densora-cli report --help'"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunInProcess(c.args);
        EXPECT_EQ(o.status, densora::cli::kExitUsage) << c.message << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << c.message;
    }
}

// The quiet option was refused by the estimate; a command's help is its own.
TEST(OptionTable, EveryCommandTakesQuietAndHelp)
{
    for (const densora::cli::CommandSpec& c : densora::cli::CommandTable()) {
        const Outcome help = RunInProcess({c.name, "--help"});
        EXPECT_EQ(help.status, 0) << c.name;
        EXPECT_EQ(help.out.rfind(std::string("Usage: densora-cli ") + c.name + " ", 0), 0u) << help.out;
        const auto quiet = densora::cli::ParseArgs(c, {"-q", "x"});
        EXPECT_EQ(quiet.error, "") << c.name;
    }
    TempTree t("cliquiet");
    const Outcome estimate = RunInProcess({"estimate", "-q", t.Root()});
    EXPECT_NE(estimate.status, densora::cli::kExitUsage) << estimate.err;
}

// Every option in a command's table is in its help and in the general help,
// with its short name where it has one, and is accepted by the parser.
TEST(OptionTable, HelpListsExactlyWhatTheParserTakes)
{
    const std::string general = densora::cli::UsageText();
    for (const densora::cli::CommandSpec& c : densora::cli::CommandTable()) {
        const std::string help = densora::cli::CommandHelp(c);
        EXPECT_NE(general.find(densora::cli::Synopsis(c)), std::string::npos) << c.name;
        for (const densora::cli::OptionSpec& o : c.options) {
            const std::string label = densora::cli::OptionLabel(o);
            EXPECT_NE(help.find(label), std::string::npos) << c.name << ": " << label;
            if (o.id != OptionId::Help) {
                EXPECT_NE(general.find(label), std::string::npos) << label;
            }
            std::vector<std::string> args{std::string("--") + o.longName};
            if (o.valueName)
                args.push_back(o.values.empty() ? "1" : o.values.front());
            const auto p = densora::cli::ParseArgs(c, args);
            EXPECT_EQ(p.error, "") << c.name << " " << args.front();
            ASSERT_EQ(p.options.size(), 1u);
            EXPECT_EQ(p.options.front().id, o.id);
        }
    }
}

TEST(OptionTable, AlgorithmOnNtfs3gIsRefusedBeforeAnythingChanges)
{
    LoopMount m(LoopFs::Ntfs3g, 64);
    if (!m.Ok())
        GTEST_SKIP() << m.SkipReason();
    ASSERT_EQ(::mkdir(m.Path("d").c_str(), 0755), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"compress", "--algorithm", "zstd", m.Path("d")},
             {"compress", "--level", "3", m.Path("d")},
             {"estimate", "--algorithm", "zlib", m.Path("d")},
         }) {
        const Outcome o = RunInProcess(args);
        EXPECT_EQ(o.status, densora::cli::kExitUsage) << args[1] << ": " << o.err;
        EXPECT_NE(o.err.find("it is on ntfs-3g, which compresses with LZNT1 only"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    // The folder's compression bit was not set by the refused runs.
    std::uint32_t attrib = 0;
    ASSERT_EQ(::getxattr(m.Path("d").c_str(), "system.ntfs_attrib", &attrib, sizeof attrib),
              static_cast<ssize_t>(sizeof attrib));
    EXPECT_EQ(attrib & 0x800u, 0u);
}

// The committed completion files are what the tables make, so they cannot
// drift from the parser.
TEST(Completion, CommittedFilesAreWrittenFromTheTables)
{
    const struct {
        const char* shell;
        const char* file;
    } files[] = {
        {"bash", "data/densora-cli.bash-completion"},
        {"zsh", "data/_densora-cli"},
        {"fish", "data/densora-cli.fish"},
    };
    for (const auto& f : files) {
        const std::string committed = ReadWholeFile(std::string(DENSORA_SOURCE_DIR) + "/" + f.file);
        EXPECT_EQ(committed, densora::cli::CompletionScript(f.shell))
            << f.file << " is stale: write it with densora-cli --completion " << f.shell;
    }
    const Outcome o = RunInProcess({"--completion", "tcsh"});
    EXPECT_EQ(o.status, densora::cli::kExitUsage);
}

TEST(Completion, ZshAndFishScriptsParse)
{
    const struct {
        const char* shell;
        std::vector<std::string> check;
        const char* file;
    } shells[] = {
        {"/usr/bin/zsh", {"/usr/bin/zsh", "-n"}, "data/_densora-cli"},
        {"/usr/bin/fish", {"/usr/bin/fish", "--no-execute"}, "data/densora-cli.fish"},
    };
    for (const auto& s : shells) {
        if (::access(s.shell, X_OK) != 0) {
            ADD_FAILURE() << s.shell << " is missing: ./dev installs it";
            continue;
        }
        std::vector<std::string> argv = s.check;
        argv.push_back(std::string(DENSORA_SOURCE_DIR) + "/" + s.file);
        const ProgramResult r = RunCapture(argv, RunOptions{});
        EXPECT_EQ(r.status, 0) << s.file << ": " << r.out << r.err;
    }
}

// fish completes from the same tables: commands, each command's own
// options, and the words an option takes.
TEST(Completion, FishCompletesCommandsOptionsAndValues)
{
    if (::access("/usr/bin/fish", X_OK) != 0)
        GTEST_FAIL() << "/usr/bin/fish is missing: ./dev installs it";
    TempTree home("clifish");
    const struct {
        const char* line;
        const char* expected; // the completions' words, one a line
    } cases[] = {
        {"densora-cli ", "compress\ndecompress\nestimate\nreport\n"},
        {"densora-cli report --format ", "json\ntext\ntsv\n"},
        {"densora-cli compress --format ", "json\ntext\n"},
        {"densora-cli compress --al", "--algorithm\n"},
        {"densora-cli decompress --al", ""},
        {"densora-cli estimate --algorithm ", "lzo\nzlib\nzstd\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r =
            RunCapture({"/usr/bin/fish", "--no-config", "-c",
                        "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' '' | sort",
                        std::string(DENSORA_SOURCE_DIR) + "/data/densora-cli.fish", c.line},
                       {"LC_ALL=C", "PATH=/usr/bin:/bin", "HOME=" + home.Root(), "XDG_CONFIG_HOME=" + home.Root()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << c.line;
    }
}

// Drives the bash completion function as bash does on a Tab: the words of
// the line so far (split at bash's word breaks, "=" among them), the word
// under the cursor last.
std::vector<std::string> BashComplete(const std::vector<std::string>& words)
{
    std::string line;
    std::string array;
    for (const std::string& w : words) {
        line += (line.empty() || w == "=" || (!line.empty() && line.back() == '=') ? "" : " ") + w;
        array += " '" + w + "'";
    }
    const std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source '" +
        std::string(DENSORA_SOURCE_DIR) +
        "/data/densora-cli.bash-completion'\n"
        "COMP_WORDS=(" +
        array +
        ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "COMP_LINE='" +
        line +
        "'\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "_densora_cli densora-cli \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const ProgramResult r = RunCapture({"/bin/bash", "-c", script}, RunOptions{});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string& l : TextLines(r.out))
        if (!l.empty())
            out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Completion, BashCompletesCommandsOptionsAndValues)
{
    if (::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed";
    using V = std::vector<std::string>;
    struct Case {
        V words;
        V expected;
    } const cases[] = {
        {{"densora-cli", ""}, {"compress", "decompress", "estimate", "report"}},
        {{"densora-cli", "e"}, {"estimate"}},
        {{"densora-cli", "--"}, {"--help", "--version"}},
        {{"densora-cli", "report", "--format", ""}, {"json", "text", "tsv"}},
        {{"densora-cli", "report", "--format", "=", ""}, {"json", "text", "tsv"}},
        {{"densora-cli", "report", "--format", "=", "t"}, {"text", "tsv"}},
        {{"densora-cli", "compress", "--format", ""}, {"json", "text"}},
        {{"densora-cli", "report", "--sort", "=", "o"}, {"ondisk"}},
        {{"densora-cli", "estimate", "--algorithm", ""}, {"lzo", "zlib", "zstd"}},
        {{"densora-cli", "compress", "--algorithm", "=", "z"}, {"zlib", "zstd"}},
        {{"densora-cli", "compress", "--al"}, {"--algorithm"}},
        {{"densora-cli", "estimate", "--f"}, {"--format", "--full"}},
        {{"densora-cli", "decompress", "--al"}, {}},
        {{"densora-cli", "report", "--t"}, {"--threads"}},
        {{"densora-cli", "report", "--exclude", ""}, {}},
        {{"densora-cli", "compress", "-"},
         {"--", "--algorithm", "--exclude", "--force", "--format", "--help", "--include-shared", "--level",
          "--one-file-system", "--quiet", "--verbose", "-h", "-q", "-v", "-x"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.words)
            label += w + " ";
        EXPECT_EQ(BashComplete(c.words), c.expected) << label;
    }
}

} // namespace
