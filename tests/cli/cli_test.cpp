// densora-cli end to end (the real binary) and its text helpers.
#include "cli/CliRun.h"
#include "cli/Commands.h"
#include "report/Report.h"
#include "report/TextEscape.h"
#include "scan/FixtureTree.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "support/UserSwitch.h"
#include "voxutils/text/SizeText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>

using namespace densora::test;
using densora::report::JsonString;

namespace {

using CliResult = densora::test::ProgramResult;

// Runs the built densora-cli without a shell, in the C locale (no thousands
// separator), with stdout and stderr captured in files (stdout into
// stdoutPath instead when one is given).
CliResult RunCli(const std::vector<std::string>& args, const char* stdoutPath = nullptr)
{
    // The binary's own path goes first as argv[0]. No shell sees the arguments, so a name holding
    // a tab, a newline or a byte such as 0xFF needs no quoting here.
    std::vector<std::string> argv{DENSORA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    densora::test::RunOptions options;
    options.stdoutPath = stdoutPath;
    return densora::test::RunCapture(argv, std::move(options));
}

// std::getline drops the newline and adds no empty line after a final one: "a\nb\n" gives two
// lines, while "a\n\nb" gives three. The tests' line counts rest on this.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Keeps empty fields, so the result has one part more than the line has separators: "a\t\tb" gives
// three parts and an empty line gives one empty part.
std::vector<std::string> Split(const std::string& line, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = line.find(sep, start);
        parts.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return parts;
        // Starting past the separator may put start at line.size(). find() then returns npos and
        // substr() an empty string, which is how a trailing separator yields a last empty part.
        start = p + 1;
    }
}

// A strict little JSON reader: enough to prove the output is well-formed,
// that every string is valid UTF-8, and to pull out the rows' names.
class JsonChecker {
public:
    // Stores a reference, not a copy: the text must outlive the checker, so pass a named string
    // and not a temporary.
    explicit JsonChecker(const std::string& text) : s_(text) {}
    // Accepts one value with optional blanks around it, and anything left over makes the text
    // invalid. Call it once per object, because neither i_ nor strings is reset at the start.
    bool Valid()
    {
        Ws();
        if (!Value())
            return false;
        Ws();
        return i_ == s_.size();
    }
    std::vector<std::string> strings; // every string value, decoded

private:
    void Ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    bool Lit(const char* w)
    {
        const std::string word(w);
        if (s_.compare(i_, word.size(), word) != 0)
            return false;
        i_ += word.size();
        return true;
    }
    bool Value()
    {
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{')
            return Container('}', true);
        if (c == '[')
            return Container(']', false);
        if (c == '"') {
            std::string v;
            if (!String(v))
                return false;
            strings.push_back(v);
            return true;
        }
        if (c == 't')
            return Lit("true");
        if (c == 'f')
            return Lit("false");
        if (c == 'n')
            return Lit("null");
        const std::size_t start = i_;
        if (s_[i_] == '-')
            ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
            ++i_;
        return i_ > start;
    }
    bool Container(char close, bool object)
    {
        ++i_;
        Ws();
        if (i_ < s_.size() && s_[i_] == close) {
            ++i_;
            return true;
        }
        for (;;) {
            Ws();
            if (object) {
                std::string key;
                if (!String(key))
                    return false;
                Ws();
                if (i_ >= s_.size() || s_[i_++] != ':')
                    return false;
                Ws();
            }
            if (!Value())
                return false;
            Ws();
            if (i_ >= s_.size())
                return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == close) {
                ++i_;
                return true;
            }
            return false;
        }
    }
    bool String(std::string& v)
    {
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        ++i_;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (i_ + 1 >= s_.size())
                    return false;
                const char e = s_[i_ + 1];
                if (e == 'u') {
                    if (i_ + 6 > s_.size())
                        return false;
                    const unsigned code = static_cast<unsigned>(std::stoul(s_.substr(i_ + 2, 4), nullptr, 16));
                    v += code == 0xFFFD ? "\xEF\xBF\xBD" : std::string(1, static_cast<char>(code));
                    i_ += 6;
                    continue;
                }
                const std::string map = "\"\\/bfnrt";
                const std::string to = "\"\\/\b\f\n\r\t";
                const std::size_t k = map.find(e);
                if (k == std::string::npos)
                    return false;
                v += to[k];
                i_ += 2;
                continue;
            }
            // Raw bytes must form valid UTF-8.
            std::size_t len = c < 0x80                   ? 1
                              : (c >= 0xC2 && c <= 0xDF) ? 2
                              : (c >= 0xE0 && c <= 0xEF) ? 3
                              : (c >= 0xF0 && c <= 0xF4) ? 4
                                                         : 0;
            if (len == 0 || i_ + len > s_.size())
                return false;
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80)
                    return false;
            v.append(s_, i_, len);
            i_ += len;
        }
        return false;
    }

    const std::string& s_;
    // The one read position that the parsing methods share. They advance it as they accept input
    // and do not rewind it on failure, so a false result must end the parse.
    std::size_t i_ = 0;
};

// The fixture every end-to-end test reports on.
struct ReportTree {
    // Seven entries lie directly in the root, hence seven rows in the reports: big, small, medium,
    // holes and the three odd names. Adding an entry here changes the line counts, totals and name
    // lists that the tests below spell out.
    TempTree t;
    ReportTree()
    {
        t.File("big/one", 200000);
        // One level deeper than big/one, so the row for big reaches 300000 bytes only if the scan
        // descends into subfolders.
        t.File("big/deeper/two", 100000);
        t.File("small", 10);
        t.File("medium", 20000);
        // 1 MiB long with nothing allocated: the largest row by size and the smallest by size on
        // disk, which lets the sorting tests tell the two columns apart.
        t.Sparse("holes", 1 << 20);
        // 0xFF occurs nowhere in valid UTF-8, so this name has to be replaced in JSON, while the
        // TSV passes it through unchanged.
        t.File("odd\xff", 3);
        t.File("tab\there", 4);
        t.File("new\nline", 5);
    }
};

} // namespace

TEST(CliEndToEnd, TextReportListsRowsLargestFirstThenTotalsAndFileSystem)
{
    ReportTree f;
    const CliResult r = RunCli({"report", f.t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    // The path and the header, seven rows, then the totals and the file system line. A name
    // printed with its raw newline would make it twelve.
    ASSERT_EQ(lines.size(), 2u + 7u + 2u) << r.out;
    EXPECT_EQ(lines[0], "Path: " + f.t.Folder());
    EXPECT_EQ(lines[1].substr(0, 4), "Name");
    // 1024 KB, 292 KB, 19 KB, then the 0 KB rows in the order the scan sent them.
    EXPECT_EQ(lines[2].substr(0, 5), "holes");
    EXPECT_EQ(lines[3].substr(0, 3), "big");
    EXPECT_EQ(lines[4].substr(0, 6), "medium");
    // Sizes are cut, not rounded: 300000 / 1024 is 292.97 and shows as 292 KB.
    EXPECT_NE(lines[2].find("1024 KB"), std::string::npos);
    EXPECT_NE(lines[3].find("292 KB"), std::string::npos);
    EXPECT_NE(r.out.find("new\\nline"), std::string::npos);
    EXPECT_NE(r.out.find("tab\\there"), std::string::npos);

    const std::int64_t total = 200000 + 100000 + 10 + 20000 + (1 << 20) + 3 + 4 + 5;
    // Measured on the spot rather than written as a constant, since the allocated space depends on
    // the file system that holds the temporary tree.
    const std::int64_t disk = TreeSizes(f.t.Root()).second;
    EXPECT_EQ(lines[9], "Size: " + FormatByteSize(0, total) + "    Compressed: " + FormatByteSize(0, disk) +
                            "    Ratio: " + SavingText(total, disk));
    EXPECT_EQ(lines[10].rfind("File System: ", 0), 0u);
    // Holds as long as the temporary folder lies on a file system without compression; the JSON
    // test has the same condition.
    EXPECT_NE(lines[10].find("    (Doesn't support file based compression!!)"), std::string::npos);
}

TEST(CliEndToEnd, TsvHasTheHeaderAndOneEscapedLinePerRow)
{
    ReportTree f;
    const CliResult r = RunCli({"report", "--format", "tsv", "--sort", "name", "--ascending", f.t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "kind\tname\tsize\ton_disk\tratio\tstate\tcompressed\tsize_text\ton_disk_text\tratio_text");
    std::vector<std::string> names;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto cells = Split(lines[i], '\t');
        ASSERT_EQ(cells.size(), 10u) << lines[i];
        names.push_back(cells[1]);
    }
    // Name ascending: files first (a-z folded), folders last; bytes above 0x7F after letters.
    EXPECT_EQ(names,
              (std::vector<std::string>{"holes", "medium", "new\\nline", "odd\xff", "small", "tab\\there", "big"}));
    const auto big = Split(lines[7], '\t');
    const std::int64_t bigOnDisk = TreeSizes(f.t.Path("big")).second;
    const auto texts = FormatSizePair(300000, bigOnDisk);
    EXPECT_EQ(big[0], "folder");
    EXPECT_EQ(big[2], "300000");
    EXPECT_EQ(big[3], std::to_string(bigOnDisk));
    EXPECT_EQ(big[4], std::to_string(SavingPercent(300000, bigOnDisk)));
    EXPECT_EQ(big[7], texts.first);
    EXPECT_EQ(big[8], texts.second);
    EXPECT_EQ(big[9], SavingText(300000, bigOnDisk));
    EXPECT_EQ(Split(lines[8], '\t')[0], "total");
}

TEST(CliEndToEnd, JsonIsValidEvenForNamesThatAreNotUtf8)
{
    ReportTree f;
    const CliResult r = RunCli({"report", "--format=json", f.t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    JsonChecker json(r.out);
    // Checked first and fatally, because the searches below look for pieces of text and would not
    // notice broken structure around them.
    ASSERT_TRUE(json.Valid()) << r.out;
    EXPECT_NE(r.out.find("\"name\": \"odd\\ufffd\""), std::string::npos);
    EXPECT_NE(r.out.find("\"name\": \"new\\nline\""), std::string::npos);
    EXPECT_NE(r.out.find("\"folder\": " + JsonString(f.t.Folder())), std::string::npos);
    EXPECT_NE(r.out.find("\"supports_compression\": false"), std::string::npos);
    const std::int64_t total = 200000 + 100000 + 10 + 20000 + (1 << 20) + 3 + 4 + 5;
    // The comma belongs to the search: without it, a longer number that merely begins with the
    // same digits would match.
    EXPECT_NE(r.out.find("\"total_size\": " + std::to_string(total) + ","), std::string::npos);
    EXPECT_NE(r.out.find("\"total_on_disk\": " + std::to_string(TreeSizes(f.t.Root()).second) + ","),
              std::string::npos);
    // The folder row: exact bytes, texts, state 4 or 5, flags.
    const auto big = TreeSizes(f.t.Path("big"));
    const auto texts = FormatSizePair(big.first, big.second);
    // Whole blocks usually take more than the 300000 bytes, which gives 4. A file system that
    // stores the files in less gives 5.
    const int state = big.first > big.second ? 5 : 4;
    // The row is compared as one piece of text, so the order of the fields and the blanks between
    // them are fixed too.
    const std::string row = "{\"name\": \"big\", \"size\": 300000, \"on_disk\": " + std::to_string(big.second) +
                            ", \"size_text\": \"" + texts.first + "\", \"on_disk_text\": \"" + texts.second +
                            "\", \"ratio\": " + std::to_string(SavingPercent(big.first, big.second)) +
                            ", \"ratio_text\": \"" + SavingText(big.first, big.second) +
                            "\", \"state\": " + std::to_string(state) + ", \"is_folder\": true, \"compressed\": false}";
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    // The sparse file carries the attribute: state 2.
    EXPECT_NE(r.out.find("\"name\": \"holes\", \"size\": 1048576, \"on_disk\": 0"), std::string::npos);
    // State 2 and not 1, although less is on disk than the size: the flag takes precedence.
    EXPECT_NE(r.out.find("\"state\": 2, \"is_folder\": false, \"compressed\": true"), std::string::npos);
}

TEST(CliEndToEnd, SortOptionsFollowTheListsComparison)
{
    ReportTree f;
    const auto names = [](const CliResult& r) {
        std::vector<std::string> n;
        const auto lines = Lines(r.out);
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) // without the totals line
            n.push_back(Split(lines[i], '\t')[1]);
        return n;
    };
    const CliResult asc = RunCli({"report", "--format", "tsv", "--sort", "size", "--ascending", f.t.Root()});
    ASSERT_EQ(asc.status, 0);
    const auto a = names(asc);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[4], "medium");
    EXPECT_EQ(a[5], "big");
    EXPECT_EQ(a[6], "holes");
    const CliResult byName = RunCli({"report", "--format", "tsv", "--sort", "name", f.t.Root()});
    EXPECT_EQ(names(byName).front(), "holes"); // ascending by default, as ls lists
    const CliResult byNameDown = RunCli({"report", "--format", "tsv", "--sort", "name", "--descending", f.t.Root()});
    EXPECT_EQ(names(byNameDown).front(), "big"); // descending: folders first
    const CliResult ratio = RunCli({"report", "--format", "tsv", "--sort", "ratio", f.t.Root()});
    EXPECT_EQ(names(ratio).front(), "holes"); // 100 % saved
    const CliResult disk = RunCli({"report", "--format", "tsv", "--sort", "ondisk", "--ascending", f.t.Root()});
    EXPECT_EQ(names(disk).front(), "holes"); // nothing on disk
}

TEST(CliEndToEnd, UsageErrorsExitWithTwo)
{
    TempTree t;
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"--format", "json", "report", t.Root()},
        {"report", "--sort", "colour", t.Root()},
        {"report", "--exclude"},
        {"report", "--format", "xml", t.Root()},
        {"report", "--sort"},
        {"report", "--bogus", t.Root()},
        {"compress"},
        {"report", t.Path("missing")},
        {"compress", t.Path("missing")},
    };
    for (const auto& args : cases) {
        const CliResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << " " << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty());
    }
    const CliResult missing = RunCli({"report", t.Path("missing")});
    EXPECT_NE(missing.err.find("cannot open folder " + t.Path("missing")), std::string::npos) << missing.err;
}

TEST(CliEndToEnd, ReportReadsClosedFoldersWhenTheProcessMay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch user and keep a capability";
    TempTree t;
    t.File("closed/inside", 5000);
    ASSERT_EQ(::chmod(t.Path("closed").c_str(), 0700), 0);
    const std::int64_t onDisk = Lsizes(t.Path("closed/inside")).second;
    const std::string expected =
        "\nfolder\tclosed\t5000\t" + std::to_string(onDisk) + "\t" + std::to_string(SavingPercent(5000, onDisk)) + "\t";
    // An ordinary user who holds the read-search capability without having
    // it in force, as a program given it by setcap: the window enables it at
    // start, and the command line does the same, so both show the same sizes.
    EXPECT_EQ(densora::test::AsNobody(
                  true,
                  [&] {
                      std::ostringstream out;
                      std::ostringstream err;
                      const int status = densora::cli::Run({"report", "--format", "tsv", t.Root()}, out, err, -1);
                      return status == 0 && out.str().find(expected) != std::string::npos;
                  }),
              0)
        << "1: the closed folder was not measured; 3: no user switch";
}

TEST(CliEndToEnd, FolderClosedToAnOrdinaryUserIsCountedAndVerboseSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an ordinary user in a child";
    TempTree t;
    t.File("open/inside", 5000);
    t.File("closed/inside", 5000);
    ASSERT_EQ(::chmod(t.Path("closed").c_str(), 0700), 0);
    // Without the read-search capability the closed folder stays unread: it
    // is counted, the exit status says the figures are incomplete, and the
    // verbose listing names the folder and why it could not be read.
    EXPECT_EQ(densora::test::AsNobody(
                  false,
                  [&] {
                      std::ostringstream out;
                      std::ostringstream err;
                      const int status = densora::cli::Run({"report", "--verbose", t.Root()}, out, err, -1);
                      const std::string text = out.str();
                      return status == 1 && text.find("1 folder could not be read\n") != std::string::npos &&
                             text.find("  cannot read " + t.Path("closed") + ": Permission denied\n") !=
                                 std::string::npos &&
                             text.find("(read without CAP_DAC_READ_SEARCH: what is closed to this user was not "
                                       "read)") != std::string::npos;
                  }),
              0)
        << "1: not counted, not exit 1, or not said; 3: no user switch";
}

TEST(CliEndToEnd, FolderThatCanBeListedButNotSearchedIsAnError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an ordinary user in a child";
    TempTree t;
    t.File("listable/inside", 5000);
    ASSERT_EQ(::chmod(t.Path("listable").c_str(), 0644), 0);
    // An ordinary user sees the names but can look at none of them: an empty
    // report with zero totals would pass for the truth.
    EXPECT_EQ(densora::test::AsNobody(
                  false,
                  [&] {
                      std::ostringstream out;
                      std::ostringstream err;
                      const int status = densora::cli::Run({"report", t.Path("listable")}, out, err, -1);
                      return status == 2 && out.str().empty() &&
                             err.str().find("cannot open folder " + t.Path("listable") + ": Permission denied") !=
                                 std::string::npos;
                  }),
              0)
        << "1: not refused with exit status 2; 3: no user switch";
}

TEST(CliEndToEnd, HelpAndVersion)
{
    const CliResult help = RunCli({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: densora-cli report", 0), 0u);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const CliResult version = RunCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("densora-cli ", 0), 0u);
}

TEST(CliEndToEnd, OutputThatCannotBeWrittenIsNoSuccess)
{
    // Opening /dev/full succeeds, but writing to it fails as on a full disk. With buffered output
    // the error may appear only at the flush, so the exit status has to be settled after that.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full to write into";
    ReportTree f;
    const std::vector<std::vector<std::string>> cases{
        {"report", f.t.Root()},
        {"report", "--format", "json", f.t.Root()},
        {"--help"},
        {"--version"},
    };
    for (const auto& args : cases) {
        const CliResult r = RunCli(args, "/dev/full");
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
        EXPECT_NE(r.err.find("densora-cli: cannot write the output: "), std::string::npos) << r.err;
    }
}

TEST(CliEndToEnd, RefusedCompressionExitsWithOneAndSaysWhy)
{
    TempTree t;
    // The path exists, so this is a refusal and not a usage error. Opening a pipe for reading in
    // the plain way would also wait for a writer, and the command would hang instead of answering.
    ASSERT_EQ(::mkfifo(t.Path("pipe").c_str(), 0644), 0);
    const CliResult r = RunCli({"compress", t.Path("pipe")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot compress " + t.Path("pipe") + ": "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST(CliEndToEnd, FolderFailuresInsideTheTreeAreReported)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(m.Path("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m.Path("d/inner").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path("d/inner/locked"), 1 << 20));
    ASSERT_EQ(::chmod(m.Path("d/inner/locked").c_str(), 0444), 0);
    // The read-only file deep inside is refused; the folder's tree is measured
    // and printed all the same, and then the refusal, with status 1.
    const CliResult r = RunCli({"compress", m.Path("d")});
    EXPECT_EQ(r.status, 1) << r.err;
    // The whole of stderr is compared: the singular "entry" for a count of one, and the path
    // indented on a line of its own.
    EXPECT_EQ(r.err, "densora-cli: 1 entry refused:\n  " + m.Path("d/inner/locked") +
                         ": the file is read-only or access is denied\n");
    // Btrfs allocates space when data is written back, so sizes on disk mean little before a sync.
    m.Sync();
    const std::int64_t disk = densora::test::MeasuredSizeOnDisk(m.Path("d/inner/locked"));
    // Still the full 1 MiB: the refused file was not compressed in spite of the folder being
    // processed.
    EXPECT_EQ(disk, 1 << 20);
    const auto texts = FormatSizePair(1 << 20, disk);
    EXPECT_EQ(r.out, m.Path("d") + "    Size: " + texts.first + "    Compresed: " + texts.second +
                         "    Ratio: " + SavingText(1 << 20, disk) + "\n");
}

TEST(CliEndToEnd, FolderWhoseOwnSettingIsRefusedExitsWithOne)
{
    // Without compression on the file system nothing in the tree can change:
    // that is a failure, not a row of unchanged sizes with status 0.
    for (const LoopFs kind : {LoopFs::Tmpfs, LoopFs::Ext4}) {
        MOUNT_OR_SKIP(m, kind);
        ASSERT_EQ(::mkdir(m.Path("d").c_str(), 0755), 0);
        ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path("d/f"), 5000));
        // Both commands must fail in the same way, and the message must carry the name of the one
        // that was called.
        for (const std::string command : {"compress", "decompress"}) {
            const CliResult r = RunCli({command, m.Path("d")});
            EXPECT_EQ(r.status, 1) << command << " " << r.out;
            EXPECT_NE(r.err.find("cannot " + command + " " + m.Path("d") + ": the file system has no file based"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

TEST(CliEndToEnd, SymbolicLinksAreRefusedAndWhatTheyNameIsLeftAlone)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    ASSERT_EQ(::mkdir(m.Path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m.Path("elsewhere/sub").c_str(), 0755), 0);
    const std::vector<std::string> files = {m.Path("elsewhere/top"), m.Path("elsewhere/sub/deep")};
    for (const auto& f : files)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(f, 1 << 20));
    // The targets are relative, so they resolve inside the mounted file system.
    ASSERT_EQ(::symlink("elsewhere", m.Path("folder-link").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere/top", m.Path("file-link").c_str()), 0);
    m.Sync();
    // With and without a trailing "/": the link is refused either way, before
    // anything behind it is touched.
    for (const std::string arg : {"folder-link", "folder-link/", "file-link"}) {
        // With a trailing "/" the kernel follows the link even for calls that otherwise stop at
        // one, so the path as typed would look like a plain folder. The command has to notice this
        // case itself.
        const CliResult r = RunCli({"compress", m.Path(arg)});
        EXPECT_EQ(r.status, 1) << arg << " " << r.out;
        EXPECT_NE(r.err.find("cannot compress " + m.Path(arg) + ": "), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << arg << ": " << r.out;
    }
    m.Sync();
    // Both files are checked because "top" can be reached through either link, but "deep" only by
    // descending through the folder link.
    for (const auto& f : files)
        EXPECT_EQ(densora::test::MeasuredSizeOnDisk(f), 1 << 20) << f;
}

TEST(CliEndToEnd, Ntfs3gFileIsWrittenAnewCompressed)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path("plain"), 1 << 20));
    // Taken before the command runs: the file is written anew, so a smaller size alone would not
    // show that its contents survived.
    const std::uint64_t sum = densora::test::ContentChecksum(m.Path("plain"));
    const CliResult file = RunCli({"compress", m.Path("plain")});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_LT(densora::test::MeasuredSizeOnDisk(m.Path("plain")), 1 << 19);
    EXPECT_EQ(densora::test::ContentChecksum(m.Path("plain")), sum);
    // Its folder switches, and so the command for the folder succeeds.
    const CliResult folder = RunCli({"compress", m.Root()});
    EXPECT_EQ(folder.status, 0) << folder.err;
}

TEST(CliEndToEnd, CompressedFilePrintsItsExactSizeOnDisk)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    constexpr std::int64_t kSize = 4 << 20;
    ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path("text"), kSize));
    m.Sync();
    // The printed sizes are those of the compressed extents, not the blocks
    // that st_blocks still counts.
    CliResult r = RunCli({"compress", m.Path("text")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::int64_t onDisk = densora::test::MeasuredSizeOnDisk(m.Path("text"));
    ASSERT_LT(onDisk, kSize / 4);
    auto texts = FormatSizePair(kSize, onDisk);
    EXPECT_EQ(r.out, m.Path("text") + "    Size: " + texts.first + "    Compresed: " + texts.second +
                         "    Ratio: " + SavingText(kSize, onDisk) + "\n");

    r = RunCli({"decompress", m.Path("text")});
    ASSERT_EQ(r.status, 0) << r.err;
    texts = FormatSizePair(kSize, kSize);
    EXPECT_EQ(r.out,
              m.Path("text") + "    Size: " + texts.first + "    Compresed: " + texts.second + "    Ratio: 0 %\n");
}

TEST(CliEndToEnd, CompressAndDecompressOnBtrfs)
{
    LoopMount m(LoopFs::Btrfs);
    if (!m.Ok())
        GTEST_SKIP() << m.SkipReason();
    {
        std::ofstream out(m.Path("text.txt"), std::ios::binary);
        for (int i = 0; i < 20000; ++i)
            out << "line " << (i % 17) << " of a very repetitive text file\n";
    }
    ::mkdir(m.Path("tree").c_str(), 0755);
    {
        std::ofstream out(m.Path("tree/inner.txt"), std::ios::binary);
        for (int i = 0; i < 20000; ++i)
            out << "again and again and again\n";
    }
    m.Sync();
    CliResult r = RunCli({"compress", m.Path("text.txt"), m.Path("tree")});
    ASSERT_EQ(r.status, 0) << r.err;
    m.Sync();
    r = RunCli({"report", "--format", "json", m.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"file_system\": \"btrfs\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"supports_compression\": true"), std::string::npos);
    EXPECT_NE(r.out.find("\"name\": \"text.txt\""), std::string::npos);
    EXPECT_NE(r.out.find("\"is_folder\": false, \"compressed\": true"), std::string::npos) << r.out;

    densora::report::Report check;
    ASSERT_TRUE(densora::report::BuildReport(m.Root(), check));
    for (const auto& row : check.rows) {
        if (row.name == "text.txt" || row.name == "tree") {
            EXPECT_LT(row.onDisk, row.size / 2) << row.name;
        }
    }

    r = RunCli({"decompress", m.Path("text.txt"), m.Path("tree")});
    ASSERT_EQ(r.status, 0) << r.err;
    m.Sync();
    ASSERT_TRUE(densora::report::BuildReport(m.Root(), check));
    for (const auto& row : check.rows) {
        if (row.name == "text.txt") {
            EXPECT_FALSE(row.compressed);
            EXPECT_GE(row.onDisk, row.size);
        }
    }
}
