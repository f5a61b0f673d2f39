// densora-cli's outputs as scripts read them: names back to their exact bytes
// from JSON, every command's JSON against the schema, several folders and
// the default one, -b and --si in every format, and the progress line.
#include "cli/CliRun.h"
#include "cli/Commands.h"
#include "cli/OptionTable.h"
#include "report/Report.h"
#include "report/TextEscape.h"
#include "support/TempTree.h"
#include "voxutils/text/SizeText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

using namespace densora::test;
using namespace std::chrono_literals;

namespace {

std::string Hex(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (const char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// A real JSON reader (python's) takes the output apart: for each element
// of the list at `where` (a Python expression over the document d), the
// exact bytes of field `key`: from key_bytes where there is one, else the
// text as UTF-8. One hex line each, sorted.
std::vector<std::string> ExactBytes(const std::string& json, const std::string& where, const std::string& key)
{
    char name[] = "/tmp/densora-names-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    ::close(fd);
    const ProgramResult r = RunCapture(
        {"/usr/bin/python3", "-c",
         "import base64, json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "key = sys.argv[3]\n"
         "for e in eval(sys.argv[2]):\n"
         "    b = base64.b64decode(e[key + '_bytes'], validate=True) if key + '_bytes' in e else e[key].encode()\n"
         "    if key + '_bytes' in e: assert '\\ufffd' in e[key]\n"
         "    print(b.hex())\n",
         name, where, key},
        RunOptions{});
    ::unlink(name);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (const std::string& l : TextLines(r.out))
        if (!l.empty())
            lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Names a file system may hold and JSON cannot carry as they are, beside
// ones it can.
const std::vector<std::string> kNames{
    "a\xff",
    "a\xfe", // differ only in bytes that are not UTF-8
    "ctl\x01\x1f\x7f",
    "tab\tnl\nquote\"back\\",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", // CJK
    "\xc3\x28",
    "\xed\xa0\x80", // a broken pair, an encoded surrogate
    "mixed \xe6\x97\xa5\xff end",
    "\xc2\x9b"
    "csi",
    "plain.txt",
};

std::vector<std::string> SortedHex(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const std::string& n : names)
        out.push_back(Hex(n));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CliOutputs, NamesComeBackFromJsonAsTheirExactBytes)
{
    TempTree t("clinames");
    for (const std::string& n : kNames)
        t.File(n, 10);
    const ProgramResult r = RunDensoraCli({"report", "--format", "json", t.Root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ExactBytes(r.out, "d['rows']", "name"), SortedHex(kNames));
    EXPECT_EQ(SchemaComplaint(r.out), "") << r.out;

    // A folder and refused paths whose names are not UTF-8 keep theirs too
    // (this file system has no compression: every named path is refused).
    t.Dir("dir\xff");
    t.File("dir\xff/inner", 10);
    const ProgramResult folder = RunDensoraCli({"report", "--format", "json", t.Path("dir\xff")});
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(ExactBytes(folder.out, "[d]", "folder"), SortedHex({t.Path("dir\xff") + "/"}));
    const ProgramResult refused =
        RunDensoraCli({"compress", "--format", "json", t.Path("a\xff"), t.Path("a\xfe"), t.Path("plain.txt")});
    ASSERT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(ExactBytes(refused.out, "d['refusals']", "path"),
              SortedHex({t.Path("a\xff"), t.Path("a\xfe"), t.Path("plain.txt")}));
    EXPECT_EQ(SchemaComplaint(refused.out), "") << refused.out;
}

TEST(CliOutputs, Base64RoundTrips)
{
    for (const std::string& n : kNames) {
        std::string back;
        ASSERT_TRUE(densora::report::FromBase64(densora::report::Base64(n), back)) << Hex(n);
        EXPECT_EQ(back, n);
    }
    const struct {
        const char* bytes;
        const char* text;
    } known[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"a\xff", "Yf8="}};
    for (const auto& k : known)
        EXPECT_EQ(densora::report::Base64(k.bytes), k.text);
    std::string out;
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zg="})
        EXPECT_FALSE(densora::report::FromBase64(bad, out)) << bad;
}

// Several folders: one report after another in each format, and the exit
// status of the worst of them.
TEST(CliOutputs, SeveralFoldersOneAfterAnother)
{
    TempTree a("clia");
    a.File("one", 1000);
    TempTree b("clib");
    b.File("two", 2000);
    b.File("three", 3000);
    const std::string missing = a.Path("missing");

    const ProgramResult text = RunDensoraCli({"report", a.Root(), b.Root()});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::size_t second = text.out.find("\n\nPath: " + b.Root() + "/\n");
    EXPECT_EQ(text.out.rfind("Path: " + a.Root() + "/\n", 0), 0u) << text.out;
    EXPECT_NE(second, std::string::npos) << text.out;
    // A folder that cannot be opened leaves no empty line behind.
    const ProgramResult afterMissing = RunDensoraCli({"report", missing, b.Root()});
    EXPECT_EQ(afterMissing.status, 2);
    EXPECT_EQ(afterMissing.out.rfind("Path: " + b.Root() + "/\n", 0), 0u) << afterMissing.out;

    const ProgramResult tsv = RunDensoraCli({"report", "--format", "tsv", a.Root(), missing, b.Root()});
    EXPECT_EQ(tsv.status, 2);
    EXPECT_NE(tsv.err.find("cannot open folder " + missing), std::string::npos) << tsv.err;
    const auto lines = TextLines(tsv.out);
    ASSERT_EQ(lines.size(), 1u + 2u + 3u) << tsv.out; // one header; a: 1 row + total; b: 2 rows + total
    EXPECT_EQ(lines[0], densora::report::TsvHeader(true).substr(0, densora::report::TsvHeader(true).size() - 1));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = SplitText(lines[i], '\t');
        ASSERT_EQ(cells.size(), 11u) << lines[i];
        EXPECT_EQ(cells[10], (i <= 2 ? a.Root() : b.Root()) + "/") << lines[i];
    }
    EXPECT_EQ(SplitText(lines[2], '\t')[0], "total");
    EXPECT_EQ(SplitText(lines[5], '\t')[2], "5000");

    const ProgramResult json = RunDensoraCli({"report", "--format", "json", a.Root(), missing, b.Root()});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(SchemaComplaint(json.out), "") << json.out;
    EXPECT_EQ(ExactBytes(json.out, "d", "folder"), SortedHex({a.Root() + "/", missing + "/", b.Root() + "/"}));
    EXPECT_NE(json.out.find("{\"folder\": " + densora::report::JsonString(missing + "/") +
                            ", \"error\": \"No such file or directory\"}"),
              std::string::npos)
        << json.out;

    // One folder stays one object, as before.
    const ProgramResult one = RunDensoraCli({"report", "--format", "json", a.Root()});
    EXPECT_EQ(one.out.rfind("{\n", 0), 0u) << one.out;
}

// Without a FOLDER the report is of the current folder.
TEST(CliOutputs, TheFolderDefaultsToTheCurrentOne)
{
    TempTree t("clidot");
    t.File("here", 4321);
    char* before = ::getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(::chdir(t.Root().c_str()), 0);
    std::ostringstream out;
    std::ostringstream err;
    const int status = densora::cli::Run({"report", "--format", "tsv"}, out, err, -1);
    EXPECT_EQ(::chdir(before), 0);
    ::free(before);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_NE(out.str().find("\nfile\there\t4321\t"), std::string::npos) << out.str();
}

// --threads changes how the tree is walked, never what is found.
TEST(CliOutputs, ThreadsGiveTheSameReport)
{
    TempTree t("clithreads");
    for (int i = 0; i < 12; ++i)
        t.File("d" + std::to_string(i) + "/f", 1000 * static_cast<std::size_t>(i + 1));
    t.File("top", 77);
    const ProgramResult all = RunDensoraCli({"report", "--format", "tsv", "--sort", "name", t.Root()});
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* n : {"1", "3"}) {
        const ProgramResult r =
            RunDensoraCli({"report", "--threads", n, "--format", "tsv", "--sort", "name", t.Root()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, all.out) << n;
    }
}

// -b makes every size written as text a byte count, in every format; --si
// writes them in powers of 1000.
TEST(CliOutputs, BytesAndSiMeanTheSameInEveryFormat)
{
    TempTree t("clibytes");
    t.File("big", 5'000'000);
    t.File("small", 1234);
    struct Case {
        std::vector<std::string> options;
        const char* format;
        std::vector<std::string> wanted;
        std::vector<std::string> unwanted;
    } const cases[] = {
        {{"-b"}, "text", {"5000000", "1234"}, {" KB", " MB"}},
        {{"--bytes"}, "tsv", {"\tbig\t5000000\t", "\t5000000\t", "\tsmall\t1234\t"}, {" KB"}},
        {{"-b"}, "json", {"\"size_text\": \"5000000\"", "\"total_size_text\": \"5001234\""}, {" KB"}},
        {{"--si"}, "text", {"5000 kB", "Size: 5001 kB"}, {" KB"}},
        {{"--si"}, "tsv", {"\t5000 kB\t"}, {" KB"}},
        {{"--si"}, "json", {"\"size_text\": \"5000 kB\"", "\"total_size_text\": \"5001 kB\""}, {" KB"}},
        {{}, "text", {"4882 KB", "Size: 4884 KB"}, {" kB"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"report", "--format", c.format};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(t.Root());
        const ProgramResult r = RunDensoraCli(args);
        const std::string label = (c.options.empty() ? std::string("-") : c.options.front()) + " " + c.format;
        ASSERT_EQ(r.status, 0) << label << r.err;
        for (const std::string& w : c.wanted)
            EXPECT_NE(r.out.find(w), std::string::npos) << label << ": " << w << "\n" << r.out;
        for (const std::string& w : c.unwanted)
            EXPECT_EQ(r.out.find(w), std::string::npos) << label << ": " << w << "\n" << r.out;
        if (std::string(c.format) == "json") {
            EXPECT_EQ(SchemaComplaint(r.out), "") << label;
        }
    }
}

TEST(SizeTextSi, PowersOfAThousand)
{
    EXPECT_EQ(FormatByteSizeSi(0, 999), "999 Bytes");
    EXPECT_EQ(FormatByteSizeSi(0, 100'001), "100 kB");
    EXPECT_EQ(FormatByteSizeSi(0, 5'001'234), "5001 kB");
    EXPECT_EQ(FormatByteSizeSi(0, 250'000'000), "250 MB");
    EXPECT_EQ(FormatSizePairSi(5'000'000, 2'500'000), std::make_pair(std::string("5000 kB"), std::string("2500 kB")));
    EXPECT_EQ(FormatSizePairSi(20'000'000, 0), std::make_pair(std::string("20 MB"), std::string("0 MB")));
    // The window's units stay as they were.
    EXPECT_EQ(FormatByteSize(0, 5'001'234), "4884 KB");
}

// Runs the report into a pipe nobody reads (its read end closed before the
// program starts), with SIGPIPE as the program inherits it.
struct PipeEnd {
    int status = -1; // the wait status
    std::string err;
};

PipeEnd ReportIntoClosedPipe(const std::string& folder, bool ignorePipeSignal)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    char errName[] = "/tmp/densora-pipe-err-XXXXXX";
    const int errFd = ::mkstemp(errName);
    std::string cli = DENSORA_CLI_PATH;
    std::vector<std::string> args{cli, "report", "--format", "tsv", folder};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char env0[] = "LC_ALL=C";
    char* envp[] = {env0, nullptr};
    ::close(fds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, ignorePipeSignal ? SIG_IGN : SIG_DFL);
        ::dup2(fds[1], 1);
        ::dup2(errFd, 2);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(fds[1]);
    PipeEnd end;
    ::waitpid(pid, &end.status, 0);
    ::close(errFd);
    end.err = ReadWholeFile(errName);
    ::unlink(errName);
    return end;
}

// What the manual says of a closed pipe is what happens: killed by SIGPIPE
// (the shell's 141), or, where SIGPIPE is ignored, exit 1 with the reason.
TEST(CliOutputs, AClosedPipeEndsTheRunAsTheManualSays)
{
    TempTree t("clipipe");
    t.File("a", 10);
    const PipeEnd killed = ReportIntoClosedPipe(t.Root(), false);
    EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGPIPE) << killed.status;
    const PipeEnd ignored = ReportIntoClosedPipe(t.Root(), true);
    ASSERT_TRUE(WIFEXITED(ignored.status)) << ignored.status;
    EXPECT_EQ(WEXITSTATUS(ignored.status), 1);
    EXPECT_NE(ignored.err.find("densora-cli: cannot write the output: Broken pipe"), std::string::npos) << ignored.err;
    const std::string manual = ReadWholeFile(std::string(DENSORA_SOURCE_DIR) + "/docs/densora-cli.1");
    EXPECT_NE(manual.find("status 141"), std::string::npos);
}

// Every option of every command and every TSV column is in the manual.
TEST(CliOutputs, TheManualListsEveryOptionAndColumn)
{
    const std::string manual = ReadWholeFile(std::string(DENSORA_SOURCE_DIR) + "/docs/densora-cli.1");
    const auto roff = [](std::string text) {
        for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2)
            text.insert(at, "\\");
        return text;
    };
    for (const densora::cli::CommandSpec& c : densora::cli::CommandTable()) {
        for (const densora::cli::OptionSpec& o : c.options) {
            EXPECT_NE(manual.find(roff(std::string("--") + o.longName)), std::string::npos) << o.longName;
            if (o.shortName) {
                EXPECT_NE(manual.find(roff(std::string("-") + o.shortName)), std::string::npos) << o.shortName;
            }
        }
    }
    std::vector<std::string> columns = SplitText(densora::report::TsvHeader(true), '\t');
    columns.back().pop_back(); // the newline
    for (const char* c : {"estimated", "error_bound", "sampled", "unreadable", "estimated_text"})
        columns.emplace_back(c);
    for (const std::string& c : columns)
        EXPECT_NE(manual.find(".B " + c + "\n"), std::string::npos) << c;
    // And every field the schema names, as a word of the manual's text.
    const ProgramResult fields = RunCapture({"/usr/bin/python3", "-c",
                                             "import json, sys\n"
                                             "names = set()\n"
                                             "def walk(x):\n"
                                             "    if isinstance(x, dict):\n"
                                             "        names.update(x.get('properties', {}).keys())\n"
                                             "        for v in x.values(): walk(v)\n"
                                             "    elif isinstance(x, list):\n"
                                             "        for v in x: walk(v)\n"
                                             "walk(json.load(open(sys.argv[1])))\n"
                                             "print('\\n'.join(sorted(names)))\n",
                                             std::string(DENSORA_SOURCE_DIR) + "/docs/densora-cli.schema.json"},
                                            RunOptions{});
    ASSERT_EQ(fields.status, 0) << fields.err;
    ASSERT_GT(TextLines(fields.out).size(), 40u);
    for (const std::string& f : TextLines(fields.out)) {
        const bool said =
            manual.find(".B " + f + "\n") != std::string::npos || manual.find(".BR " + f + " ") != std::string::npos ||
            manual.find(" " + f + " ") != std::string::npos || manual.find(".RB ( " + f) != std::string::npos;
        EXPECT_TRUE(said) << f;
    }
}

} // namespace
