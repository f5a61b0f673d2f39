// densora-cli as scripts use it: TSV with byte counts and a totals line, JSON
// that the documented schema accepts, --bytes, --exclude and -x.
#include "cli/CliRun.h"
#include "scan/FixtureTree.h"
#include "support/LoopMount.h"
#include "support/TempTree.h"
#include "voxutils/text/SizeText.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

using namespace densora::test;

namespace {

// Files and folders of known sizes, a hidden file, a name that is not UTF-8,
// and an excluded-looking name deep inside.
struct ScriptTree {
    TempTree t{"cliscripts"};
    ScriptTree()
    {
        // The top level has six entries: src, notes.txt, .hidden, the odd name, holes and empty.
        // The sizes add up to 1186921 bytes, 1048576 of them from the sparse file. Row counts,
        // totals and exclude cases below depend on exactly this set.
        t.File("src/main.c", 40000);
        t.File("src/.git/objects/pack", 90000);
        t.File("src/deep/more/x.o", 7000);
        t.File("notes.txt", 1234);
        t.File(".hidden", 99);
        t.File("odd\xfe", 12);
        t.Sparse("holes", 1 << 20);
        t.Dir("empty");
    }
};

// The cells of one TSV row that the tests compare as numbers; the total row uses the same layout
// with an empty name.
struct TsvLine {
    std::string kind;
    std::string name;
    long long size = 0;
    long long onDisk = 0;
    long long ratio = 0;
};

// Skips the header line and turns each later line into a row. One line without exactly 10 cells
// discards the whole result, so the caller's row count check fails instead of a shifted column
// being compared. A size, on-disk or ratio cell that does not start with a number makes stoll
// throw, which fails the test.
std::vector<TsvLine> ParseTsv(const std::string& text)
{
    std::vector<TsvLine> out;
    const auto lines = TextLines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = SplitText(lines[i], '\t');
        if (cells.size() != 10)
            return {};
        out.push_back(TsvLine{cells[0], cells[1], std::stoll(cells[2]), std::stoll(cells[3]), std::stoll(cells[4])});
    }
    return out;
}

} // namespace

TEST(CliScripts, TsvRowsAddUpToTheTotalsLine)
{
    ScriptTree f;
    const ProgramResult r = RunDensoraCli({"report", "--format", "tsv", f.t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err; // no progress line: stderr is not a terminal
    const auto lines = ParseTsv(r.out);
    ASSERT_EQ(lines.size(), 6u + 1u) << r.out;
    long long size = 0;
    long long onDisk = 0;
    // Stops before the last row, which is the total and must not be added to itself.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].kind == "file" || lines[i].kind == "folder") << lines[i].kind;
        EXPECT_EQ(lines[i].ratio, SavingPercent(lines[i].size, lines[i].onDisk)) << lines[i].name;
        size += lines[i].size;
        onDisk += lines[i].onDisk;
    }
    const TsvLine& total = lines.back();
    EXPECT_EQ(total.kind, "total");
    EXPECT_EQ(total.name, "");
    EXPECT_EQ(total.size, size);
    EXPECT_EQ(total.onDisk, onDisk);
    EXPECT_EQ(total.size, 40000 + 90000 + 7000 + 1234 + 99 + 12 + (1 << 20));
    EXPECT_EQ(total.onDisk, TreeSizes(f.t.Root()).second);
    // The total's ratio comes from the summed sizes; it is not a sum or average of the row ratios.
    EXPECT_EQ(total.ratio, SavingPercent(size, onDisk));
    // Indexes up to 9 are in range here, because ParseTsv returned rows only after finding 10
    // cells in every line.
    const auto totalCells = SplitText(TextLines(r.out).back(), '\t');
    EXPECT_EQ(totalCells[7], FormatByteSize(0, size));
    EXPECT_EQ(totalCells[9], SavingText(size, onDisk));
}

TEST(CliScripts, BytesGivesExactNumbersInTheText)
{
    ScriptTree f;
    const ProgramResult r = RunDensoraCli({"report", "--bytes", "--sort", "name", f.t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = TextLines(r.out);
    ASSERT_GE(lines.size(), 4u);
    bool sawNotes = false;
    for (const std::string& line : lines)
        if (line.rfind("notes.txt ", 0) == 0) {
            sawNotes = true;
            EXPECT_NE(line.find(" 1234 "), std::string::npos) << line;
        }
    EXPECT_TRUE(sawNotes) << r.out;
    const long long size = 40000 + 90000 + 7000 + 1234 + 99 + 12 + (1 << 20);
    EXPECT_NE(r.out.find("\nSize: " + std::to_string(size) +
                         "    Compressed: " + std::to_string(TreeSizes(f.t.Root()).second) + "    Ratio: "),
              std::string::npos)
        << r.out;
}

// Covers both spellings of the format option, a folder without entries, and runs that end with
// status 1 but must still print a valid report.
TEST(CliScripts, JsonReportsMatchTheSchema)
{
    ScriptTree f;
    TempTree empty("cliempty");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The compress runs are on a file system without compression here, so
    // every entry is refused: the refusal list is part of what is checked.
    const std::vector<Case> cases{
        {{"report", "--format", "json", f.t.Root()}, 0},
        {{"report", "--format=json", "--exclude", "*.o", "--exclude", ".git", "-x", f.t.Root()}, 0},
        {{"report", "--format", "json", "--sort", "name", "--verbose", empty.Root()}, 0},
        {{"compress", "--format", "json", f.t.Root()}, 1},
        {{"decompress", "--format", "json", "--verbose", f.t.Path("notes.txt")}, 1},
    };
    for (const Case& c : cases) {
        const ProgramResult r = RunDensoraCli(c.args);
        ASSERT_EQ(r.status, c.status) << c.args.front() << ": " << r.err;
        EXPECT_EQ(SchemaComplaint(r.out), "") << r.out;
    }
    // The check has teeth: a ratio given as text, a row without its state.
    const ProgramResult r = RunDensoraCli({"report", "--format", "json", f.t.Root()});
    std::string broken = r.out;
    // The 9 characters replaced are the key, its colon and the space. The old number then becomes
    // the value of "x", so the text still parses and only the schema can object. Were the key not
    // found, replace would throw and fail the test.
    broken.replace(broken.find("\"ratio\": "), 9, "\"ratio\": \"12\", \"x\": ");
    EXPECT_NE(SchemaComplaint(broken), "");
    broken = r.out;
    broken.replace(broken.find(", \"state\": "), 11, ", \"stat\": ");
    EXPECT_NE(SchemaComplaint(broken), "");
}

TEST(CliScripts, ExcludeLeavesOutMatchingNamesAtEveryDepth)
{
    ScriptTree f;
    struct Case {
        std::vector<std::string> patterns;
        long long size;
        long long passedOver;
        std::vector<std::string> rowsGone;
    };
    const long long all = 40000 + 90000 + 7000 + 1234 + 99 + 12 + (1 << 20);
    const std::vector<Case> cases{
        {{}, all, 0, {}},
        {{".git"}, all - 90000, 1, {}},
        {{"*.o"}, all - 7000, 1, {}},
        {{"*.o", ".git"}, all - 7000 - 90000, 2, {}},
        {{"src"}, all - 40000 - 90000 - 7000, 1, {"src"}},
        {{".*"}, all - 99 - 90000, 2, {".hidden"}},
        {{"*"}, 0, 6, {"src", "notes.txt", "holes"}}, // "*" takes hidden names too, as du's does
        {{"[hn]o*"}, all - 1234 - (1 << 20), 2, {"notes.txt", "holes"}},
        {{"odd?"}, all - 12, 1, {}},
        {{"nothing-matches"}, all, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"report", "--format", "json"};
        for (const auto& p : c.patterns) {
            args.push_back("--exclude");
            args.push_back(p);
        }
        args.push_back(f.t.Root());
        const ProgramResult r = RunDensoraCli(args);
        const std::string label = c.patterns.empty() ? "(none)" : c.patterns.front();
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(JsonNumber(r.out, "total_size"), c.size) << label;
        // JsonNumber gives -1 for a missing key, so an expected 0 also proves that the key is
        // there.
        EXPECT_EQ(JsonNumber(r.out, "passed_over"), c.passedOver) << label;
        for (const auto& gone : c.rowsGone)
            EXPECT_EQ(r.out.find("\"name\": \"" + gone + "\""), std::string::npos) << label << ": " << gone;
    }
    // The text report says what was left out, under the totals.
    const ProgramResult text = RunDensoraCli({"report", "--exclude", "*.o", f.t.Root()});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Left out on request (--exclude, --one-file-system): 1 entry\n"), std::string::npos)
        << text.out;
}

// A usage error must leave standard output empty, so a script reading it never gets a partial
// report.
TEST(CliScripts, OptionValuesThatAreMissingOrEmptyAreUsageErrors)
{
    TempTree t("cliusage");
    const std::vector<std::vector<std::string>> cases{
        {"report", t.Root(), "--exclude"},
        {"report", "--exclude", "", t.Root()},
        {"report", "--exclude=", t.Root()},
        {"report", "--bites", t.Root()},
    };
    for (const auto& args : cases) {
        const ProgramResult r = RunDensoraCli(args);
        EXPECT_EQ(r.status, 2) << args[1] << " " << r.out;
        EXPECT_NE(r.err.find("densora-cli: "), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
}

// A tmpfs mounted inside the folder: without -x its files count and the
// report's file system is still the folder's; with -x the mount is not
// entered, whether it sits at the top or deeper down, and it is counted.
TEST(CliScripts, OneFileSystemDoesNotEnterAMountInside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs inside the fixture";
    TempTree t("clixdev");
    t.File("own/file", 30000);
    t.File("top-file", 5000);
    t.Dir("own/mnt");
    t.Dir("mnt");
    struct Mounted {
        std::string path;
        bool ok;
        explicit Mounted(std::string p)
            : path(std::move(p)), ok(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m") == 0)
        {}
        ~Mounted()
        {
            if (ok && ::umount2(path.c_str(), MNT_DETACH) != 0)
                std::perror(("umount " + path).c_str());
        }
    };
    Mounted deep(t.Path("own/mnt"));
    if (!deep.ok)
        GTEST_SKIP() << "cannot mount a tmpfs here (no mount rights in this container)";
    Mounted top(t.Path("mnt"));
    ASSERT_TRUE(top.ok);
    {
        std::ofstream(t.Path("own/mnt/big")) << std::string(700000, 'a');
        std::ofstream(t.Path("mnt/other")) << std::string(400000, 'b');
    }
    const ProgramResult all = RunDensoraCli({"report", "--format", "json", t.Root()});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(JsonNumber(all.out, "total_size"), 30000 + 5000 + 700000 + 400000);
    EXPECT_EQ(JsonNumber(all.out, "passed_over"), 0);

    for (const char* flag : {"-x", "--one-file-system"}) {
        const ProgramResult one = RunDensoraCli({"report", "--format", "json", flag, t.Root()});
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(JsonNumber(one.out, "total_size"), 30000 + 5000) << flag;
        EXPECT_EQ(JsonNumber(one.out, "passed_over"), 2) << flag;
        EXPECT_NE(one.out.find("\"one_file_system\": true"), std::string::npos);
        EXPECT_EQ(one.out.find("\"name\": \"mnt\""), std::string::npos) << one.out;
        EXPECT_NE(one.out.find("\"name\": \"own\", \"size\": 30000,"), std::string::npos) << one.out;
        EXPECT_EQ(SchemaComplaint(one.out), "");
    }
    // Inside the mount, -x measures the mount itself.
    const ProgramResult inside = RunDensoraCli({"report", "--format", "json", "-x", t.Path("mnt")});
    EXPECT_EQ(JsonNumber(inside.out, "total_size"), 400000);
    EXPECT_NE(inside.out.find("\"file_system\": \"tmpfs\""), std::string::npos) << inside.out;
}
