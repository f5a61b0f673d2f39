#include "cli/OptionTable.h"

#include <getopt.h>

#include <algorithm>
#include <mutex>

namespace densora::cli {

namespace {

// getopt_long keeps where it is in the C library's own variables; the lock
// makes one parse at a time, each from a fresh start, so that a process
// which runs several command lines (the tests do) never sees another's.
std::mutex& GetoptLock()
{
    static std::mutex lock;
    return lock;
}

OptionSpec HelpOption()
{
    return {OptionId::Help, 'h', "help", nullptr, {}, "this command's options, then exit"};
}

OptionSpec FormatOption(std::vector<std::string> values, const char* help)
{
    return {OptionId::Format, 0, "format", "F", std::move(values), help};
}

OptionSpec QuietOption()
{
    return {OptionId::Quiet, 'q', "quiet", nullptr, {}, "no progress line on the terminal"};
}

OptionSpec BytesOption()
{
    return {OptionId::Bytes,
            'b',
            "bytes",
            nullptr,
            {},
            "every size written as text is an exact byte count (the text table, the TSV's and the JSON's *_text "
            "fields) instead of KB, MB, ..."};
}

OptionSpec SiOption()
{
    return {OptionId::Si, 0,
            "si",         nullptr,
            {},           "sizes written as text in powers of 1000 (kB, MB, GB, TB) instead of 1024 (KB, MB, GB, TB)"};
}

OptionSpec OneFileSystemOption(const char* help)
{
    return {OptionId::OneFileSystem, 'x', "one-file-system", nullptr, {}, help};
}

OptionSpec ExcludeOption(const char* help)
{
    return {OptionId::Exclude, 0, "exclude", "PATTERN", {}, help};
}

OptionSpec VerboseOption()
{
    return {OptionId::Verbose,
            'v',
            "verbose",
            nullptr,
            {},
            "name the folders and entries that could not be read (report), and every refused entry instead of the "
            "first ten (compress, decompress)"};
}

OptionSpec AlgorithmOption(const char* help)
{
    return {OptionId::Algorithm, 0, "algorithm", "A", {"zstd", "lzo", "zlib"}, help};
}

OptionSpec LevelOption(const char* help)
{
    return {OptionId::Level, 0, "level", "N", {}, help};
}

OptionSpec ThreadsOption(const char* help)
{
    return {OptionId::Threads, 0, "threads", "N", {}, help};
}

OptionSpec IncludeSharedOption()
{
    return {OptionId::IncludeShared,
            0,
            "include-shared",
            nullptr,
            {},
            "also rewrite data shared with a snapshot or another file, which is passed over otherwise (rewriting "
            "it unshares it, so the volume uses more space, not less)"};
}

std::vector<OptionSpec> SwitchOptions(bool compress)
{
    std::vector<OptionSpec> o;
    if (compress) {
        o.push_back(AlgorithmOption("zstd, lzo or zlib (btrfs only; default: the mount's compress= option, else "
                                    "zstd at its default level)"));
        o.push_back(LevelOption("the algorithm's level: zstd -15 to 15 but not 0, zlib 1 to 9, lzo none"));
        o.push_back({OptionId::Force,
                     0,
                     "force",
                     nullptr,
                     {},
                     "also rewrite files whose data is already compressed with the chosen algorithm"});
    }
    o.push_back(IncludeSharedOption());
    o.push_back(OneFileSystemOption("do not enter folders on other file systems (counted as passed over)"));
    o.push_back(ExcludeOption("leave entries whose name matches the shell pattern as they are, at every depth "
                              "(counted as passed over); may be repeated"));
    o.push_back(FormatOption({"text", "json"}, "text (the default) or json; fields in densora-cli(1)"));
    o.push_back(VerboseOption());
    o.push_back(QuietOption());
    o.push_back(HelpOption());
    return o;
}

std::vector<CommandSpec> MakeTable()
{
    std::vector<CommandSpec> t;
    t.push_back(CommandSpec{
        "report",
        "[FOLDER]...",
        OperandKind::Folders,
        "lists every direct subfolder and file of each FOLDER (default: the current folder) with its size, its "
        "size on disk and the space saved, largest first, then the totals and the folder's file system. Several "
        "folders are reported one after another.",
        {
            FormatOption({"text", "tsv", "json"},
                         "text (the default), tsv or json; columns and fields in densora-cli(1)"),
            BytesOption(),
            SiOption(),
            {OptionId::Sort,
             0,
             "sort",
             "KEY",
             {"name", "size", "ondisk", "ratio"},
             "order rows by name, size, ondisk or ratio, as the window's list does (default: size)"},
            {OptionId::Ascending, 0, "ascending", nullptr, {}, "smallest first (the default for --sort name)"},
            {OptionId::Descending, 0, "descending", nullptr, {}, "largest first (the default for the other keys)"},
            OneFileSystemOption("do not enter folders on other file systems"),
            ExcludeOption("leave out entries whose name matches the shell pattern, at every depth; may be repeated"),
            ThreadsOption("measure with N threads (1 suits a spinning disk; default: one per processor the process "
                          "may run on, at most 64)"),
            VerboseOption(),
            QuietOption(),
            HelpOption(),
        },
    });
    t.push_back(CommandSpec{
        "compress",
        "PATH...",
        OperandKind::Paths,
        "switches file based compression on for each file, or for each folder and file of a folder's tree, and "
        "prints the new sizes. A symbolic link is refused, and never followed inside a tree. Every path is "
        "tried; an entry that cannot be switched is passed over, and afterwards the number of such entries is "
        "printed with the first few paths and the reasons (all with --verbose; in json, a list).",
        SwitchOptions(true),
    });
    t.push_back(CommandSpec{
        "decompress",
        "PATH...",
        OperandKind::Paths,
        "switches it off again, with the same rules.",
        SwitchOptions(false),
    });
    t.push_back(CommandSpec{
        "estimate",
        "FOLDER",
        OperandKind::Folders,
        "compresses the data of each child of FOLDER the way its file system would (btrfs: zstd, lzo or zlib, by "
        "default the mount's compress= option, else zstd level 3; NTFS: LZNT1) and lists the size on disk it "
        "would have, without changing anything. Large children are sampled, with a bound of about 95 %.",
        {
            AlgorithmOption("zstd, lzo or zlib (btrfs; default: the mount's compress= option, else zstd)"),
            LevelOption("the algorithm's level: zstd -15 to 15 but not 0, zlib 1 to 9, lzo none"),
            {OptionId::Full, 0, "full", nullptr, {}, "read everything instead of a sample of large children"},
            ThreadsOption("estimate with N threads (default: one per processor the process may run on)"),
            FormatOption({"text", "tsv", "json"},
                         "text (the default), tsv or json; columns and fields in densora-cli(1)"),
            BytesOption(),
            SiOption(),
            QuietOption(),
            HelpOption(),
        },
    });
    return t;
}

std::string LongName(const OptionSpec& o)
{
    return std::string("--") + o.longName;
}

// Words filled to width columns, the lines after the first indented by indent.
std::string Wrapped(const std::string& text, std::size_t first, std::size_t indent, std::size_t width = 79)
{
    std::string out;
    std::size_t column = first;
    std::size_t i = 0;
    bool lineEmpty = true;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string word = text.substr(i, end - i);
        i = end + 1;
        if (word.empty())
            continue;
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    return out;
}

std::string Joined(const std::vector<std::string>& words, const char* sep)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : sep) + w;
    return out;
}

} // namespace

const OptionSpec* CommandSpec::Find(OptionId id) const
{
    for (const OptionSpec& o : options)
        if (o.id == id)
            return &o;
    return nullptr;
}

const std::vector<CommandSpec>& CommandTable()
{
    static const std::vector<CommandSpec> table = MakeTable();
    return table;
}

const CommandSpec* FindCommand(std::string_view name)
{
    for (const CommandSpec& c : CommandTable())
        if (name == c.name)
            return &c;
    return nullptr;
}

ParsedArgs ParseArgs(const CommandSpec& command, const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    const std::string forCommand = std::string(" for ") + command.name;
    // Long options are told apart by their place in the table (past every
    // character), short ones by their letter.
    constexpr int kLongBase = 256;
    std::vector<option> longs;
    std::string shorts = "-:"; // operands in place, a missing value reported as ':'
    for (std::size_t i = 0; i < command.options.size(); ++i) {
        const OptionSpec& o = command.options[i];
        longs.push_back(option{o.longName, o.valueName ? required_argument : no_argument, nullptr,
                               static_cast<int>(kLongBase + i)});
        if (o.shortName != 0) {
            shorts += o.shortName;
            if (o.valueName)
                shorts += ':';
        }
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});
    const auto byShort = [&](int c) -> const OptionSpec* {
        for (const OptionSpec& o : command.options)
            if (o.shortName == c)
                return &o;
        return nullptr;
    };
    const auto byCode = [&](int c) -> const OptionSpec* {
        if (c >= kLongBase && c < kLongBase + static_cast<int>(command.options.size()))
            return &command.options[static_cast<std::size_t>(c - kLongBase)];
        return c > 0 && c < kLongBase ? byShort(c) : nullptr;
    };

    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(std::string("densora-cli ") + command.name);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    const std::lock_guard lock(GetoptLock());
    optind = 0; // a fresh start, whatever an earlier parse left
    opterr = 0; // the messages are ours, on the stream the caller gave
    for (;;) {
        int index = -1;
        const int c = ::getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &index);
        if (c == -1)
            break;
        if (c == 1) {
            parsed.operands.emplace_back(optarg);
            continue;
        }
        // The word getopt_long stopped at: the one before optind, unless it
        // is inside a bundle of short options (then optind has not moved on).
        const std::string word = optind > 0 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
        if (c == ':') {
            const OptionSpec* o = byCode(optopt);
            const std::string name = o && (optopt >= kLongBase || word.rfind("--", 0) == 0)
                                         ? LongName(*o)
                                         : std::string("-") + static_cast<char>(optopt);
            parsed.error = "option " + name + " needs a value";
            return parsed;
        }
        if (c == '?') {
            if (optopt >= kLongBase) {
                parsed.error = "option " + LongName(*byCode(optopt)) + " takes no value";
            } else if (optopt > 0) {
                parsed.error = std::string("unknown option -") + static_cast<char>(optopt) + forCommand;
            } else {
                const std::string given = word.substr(0, word.find('='));
                std::vector<std::string> matches;
                for (const OptionSpec& o : command.options)
                    if (given.size() > 2 && LongName(o).rfind(given, 0) == 0)
                        matches.push_back(LongName(o));
                parsed.error = matches.size() > 1 ? "option " + given + " is ambiguous" + forCommand + " (" +
                                                        Joined(matches, ", ") + ")"
                                                  : "unknown option " + given + forCommand;
            }
            return parsed;
        }
        const OptionSpec* o = byCode(c);
        if (o == nullptr) {
            parsed.error = "unknown option" + forCommand;
            return parsed;
        }
        ParsedOption p{o->id, o->valueName && optarg ? std::string(optarg) : std::string()};
        if (!o->values.empty() && std::find(o->values.begin(), o->values.end(), p.value) == o->values.end()) {
            parsed.error = "invalid value '" + p.value + "' for " + LongName(*o) + " (" + command.name + ": " +
                           Joined(o->values, ", ") + ")";
            return parsed;
        }
        parsed.options.push_back(std::move(p));
    }
    for (int i = optind; i < argc; ++i)
        parsed.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    return parsed;
}

std::string OptionLabel(const OptionSpec& o)
{
    std::string label = o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
    label += LongName(o);
    if (o.valueName)
        label += std::string(" ") + o.valueName;
    return label;
}

std::string Synopsis(const CommandSpec& command)
{
    const std::string head = std::string("densora-cli ") + command.name;
    std::string words;
    for (const OptionSpec& o : command.options) {
        if (o.id == OptionId::Help)
            continue;
        std::string w = "[";
        w += o.shortName ? std::string("-") + o.shortName : LongName(o);
        if (o.valueName)
            w += " " + (o.values.empty() ? std::string(o.valueName) : Joined(o.values, "|"));
        w += "]";
        // Each bracket is one word to the wrapping: a value never parts from its option.
        for (char& ch : w)
            if (ch == ' ')
                ch = '\x01';
        words += w + " ";
    }
    words += command.operands;
    std::string line = head + " " + Wrapped(words, head.size() + 7 + 1, head.size() + 7 + 1);
    std::replace(line.begin(), line.end(), '\x01', ' ');
    return line;
}

std::string CommandParagraph(const CommandSpec& command)
{
    std::string name = command.name;
    name += std::string(name.size() < 11 ? 12 - name.size() : 1, ' ');
    return name + Wrapped(command.summary, 12, 12);
}

std::string OptionHelpLines(const OptionSpec& o, const std::string& takers)
{
    constexpr std::size_t kColumn = 26;
    std::string label = "  " + OptionLabel(o);
    if (label.size() + 2 > kColumn)
        label += "\n" + std::string(kColumn, ' ');
    else
        label += std::string(kColumn - label.size(), ' ');
    std::string text = o.help;
    if (!takers.empty())
        text += " [" + takers + "]";
    return label + Wrapped(text, kColumn, kColumn) + "\n";
}

std::string CommandHelp(const CommandSpec& command)
{
    std::string out = "Usage: " + Synopsis(command) + "\n\n";
    out += CommandParagraph(command) + "\n\n";
    for (const OptionSpec& o : command.options)
        out += OptionHelpLines(o, {});
    return out;
}

} // namespace densora::cli
