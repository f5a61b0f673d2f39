// Rows and totals on a btrfs image that holds every way of sharing and of
// holding data, against a count this test makes itself: one tree search per
// file, then each inode and each disk extent once per row and once in all.
// As root directly, as an ordinary user through the size helper, and as an
// ordinary user without it (estimates, said so).
#include "report/RowBuilder.h"
#include "scan/SeenSets.h"
#include "scan/TreeWalker.h"
#include "support/BtrfsReference.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

using namespace densora::test;
namespace fs = std::filesystem;

namespace {

struct Figures {
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    friend bool operator==(const Figures&, const Figures&) = default;
};

std::ostream& operator<<(std::ostream& o, const Figures& f)
{
    return o << "{size " << f.size << ", on disk " << f.onDisk << "}";
}

// du's and compsize's rule over the given trees: each (device, inode) once,
// each disk extent once.
Figures Reference(const std::vector<std::string>& trees)
{
    const CountedFigures c = IndependentBtrfsCount(trees);
    return Figures{c.size, c.onDisk};
}

struct Parsed {
    std::map<std::string, Figures> rows;
    Figures totals;
    bool exact = false;
    long unreadable = -1;
    int rc = -1;
    std::string text;
};

Parsed RunCli(const std::vector<std::string>& prefix, const std::string& folder,
              const std::string& cli = DENSORA_CLI_PATH)
{
    // RunProgram looks programs up in PATH: env runs the one named by path.
    std::vector<std::string> argv = prefix.empty() ? std::vector<std::string>{"env"} : prefix;
    argv.push_back(cli);
    for (const char* a : {"report", "--format", "json"})
        argv.emplace_back(a);
    argv.push_back(folder);
    Parsed p;
    p.rc = RunProgram(argv, &p.text);
    const std::regex row(R"re(\{"name": "([^"]*)", "size": (\d+), "on_disk": (\d+))re");
    for (auto it = std::sregex_iterator(p.text.begin(), p.text.end(), row); it != std::sregex_iterator(); ++it)
        p.rows[(*it)[1]] = Figures{std::stoll((*it)[2]), std::stoll((*it)[3])};
    std::smatch m;
    if (std::regex_search(p.text, m, std::regex(R"re("total_size": (\d+),\s*"total_on_disk": (\d+))re")))
        p.totals = Figures{std::stoll(m[1]), std::stoll(m[2])};
    p.exact = p.text.find("\"exact\": true") != std::string::npos;
    if (std::regex_search(p.text, m, std::regex(R"re("unreadable": (\d+))re")))
        p.unreadable = std::stol(m[1]);
    return p;
}

void Write(const std::string& path, const std::string& text, int times = 1)
{
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < times; ++i)
        out << text;
}

void WriteRandom(const std::string& path, std::size_t bytes, unsigned seed)
{
    std::string data(bytes, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    Write(path, data);
}

int RunOk(const std::vector<std::string>& argv)
{
    std::string out;
    const int rc = RunProgram(argv, &out);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << out;
    return rc;
}

// The ordinary user nobody, without capabilities, with these settings in
// the environment: a prefix for RunCli and RunProgram.
std::vector<std::string> NobodyPrefix(std::initializer_list<std::string> settings)
{
    std::vector<std::string> argv = {"setpriv",        "--reuid=65534",   "--regid=65534",
                                     "--clear-groups", "--inh-caps=-all", "env"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    return argv;
}

// The build folder may be closed to other users (a clone in a private
// temporary folder): the ordinary user runs a copy on the test's volume.
std::string CliCopy(LoopMount& m)
{
    const std::string cli = m.Path("densora-cli");
    if (RunOk({"cp", DENSORA_CLI_PATH, cli}) != 0 || ::chmod(cli.c_str(), 0755) != 0)
        return {};
    return cli;
}

// The fixture: t/ holds rows that share in every way btrfs allows.
//   links/   a file with 3 links (two here, one in others/)
//   others/  the third link, a reflinked copy of clones/orig
//   clones/  orig and a reflinked copy
//   vol      a subvolume, snap its snapshot (same extents, other inode space)
//   kinds/   inline, sparse, preallocated, partly overwritten, a symlink
//   locked/  a folder only root may enter
//   top-clone, a file row: the third reflinked copy
void MakeFixture(LoopMount& m)
{
    const std::string t = m.Path("t");
    for (const char* d : {"", "/links", "/others", "/clones", "/kinds", "/locked"})
        ASSERT_EQ(::mkdir((t + d).c_str(), 0755), 0) << d;
    Write(t + "/links/three", "row of text that compresses well\n", 20000);
    ASSERT_EQ(::link((t + "/links/three").c_str(), (t + "/links/three-b").c_str()), 0);
    ASSERT_EQ(::link((t + "/links/three").c_str(), (t + "/others/three-c").c_str()), 0);
    WriteRandom(t + "/clones/orig", 1 << 20, 7);
    RunOk({"cp", "--reflink=always", t + "/clones/orig", t + "/clones/copy"});
    RunOk({"cp", "--reflink=always", t + "/clones/orig", t + "/others/copy"});
    RunOk({"cp", "--reflink=always", t + "/clones/orig", t + "/top-clone"});
    RunOk({"btrfs", "subvolume", "create", t + "/vol"});
    Write(t + "/vol/data", "subvolume text, compressible\n", 30000);
    m.Sync();
    RunOk({"btrfs", "subvolume", "snapshot", t + "/vol", t + "/snap"});
    Write(t + "/kinds/inline", "small");
    WriteRandom(t + "/kinds/sparse", 8192, 3);
    ASSERT_EQ(::truncate((t + "/kinds/sparse").c_str(), 4 << 20), 0);
    {
        const int fd = ::open((t + "/kinds/prealloc").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, 1 << 20), 0);
        ::close(fd);
    }
    WriteRandom(t + "/kinds/overwritten", 1 << 20, 9);
    m.Sync();
    {
        const int fd = ::open((t + "/kinds/overwritten").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string patch(65536, 'x');
        ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 300000), static_cast<ssize_t>(patch.size()));
        ::close(fd);
    }
    ASSERT_EQ(::symlink("../clones/orig/and/a/longer/target", (t + "/kinds/link").c_str()), 0);
    Write(t + "/locked/secret", "root only\n", 500);
    ASSERT_EQ(::chmod((t + "/locked").c_str(), 0700), 0);
    m.Sync();
}

const std::vector<std::string> kRows = {"links", "others", "clones", "vol", "snap", "kinds", "locked", "top-clone"};

} // namespace

TEST(ExactCounts, RowsAndTotalsEqualAnIndependentCountForRootAndThroughTheHelper)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 256, "compress=zstd");
    MakeFixture(m);
    if (HasFatalFailure())
        return;
    const std::string t = m.Path("t");

    std::vector<std::string> all;
    for (const auto& r : kRows)
        all.push_back(t + "/" + r);
    const Figures total = Reference(all);
    // The fixture shares: the totals are below the sum of the rows.
    std::int64_t rowSum = 0;
    for (const auto& r : kRows)
        rowSum += Reference({t + "/" + r}).onDisk;
    ASSERT_LT(total.onDisk + (1 << 20), rowSum);

    // Root: the direct search.
    Parsed root = RunCli({}, t);
    EXPECT_EQ(root.rc, 0) << root.text;
    EXPECT_TRUE(root.exact);
    EXPECT_EQ(root.unreadable, 0);
    for (const auto& r : kRows)
        EXPECT_EQ(root.rows[r], Reference({t + "/" + r})) << r;
    EXPECT_EQ(root.totals, total);
    // A symbolic link takes its target's length, inline; never a block.
    EXPECT_EQ(RunCli({}, t + "/kinds").rows["link"], (Figures{34, 34}));

    // An ordinary user through the helper: the same figures, except the
    // folder only root may read, which is counted as unreadable.
    ASSERT_EQ(::chmod(fs::path(m.Root()).parent_path().c_str(), 0755), 0);
    const std::string probe = CapableHelperCopy(m, std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe");
    ASSERT_FALSE(probe.empty());
    const std::string cli = CliCopy(m);
    ASSERT_FALSE(cli.empty());
    const std::vector<std::string> nobody = NobodyPrefix({"DENSORA_BTRFS_PROBE=" + probe});
    Parsed user = RunCli(nobody, t, cli);
    EXPECT_EQ(user.rc, 1) << user.text;
    EXPECT_TRUE(user.exact) << user.text;
    EXPECT_EQ(user.unreadable, 1);
    std::vector<std::string> readable;
    for (const auto& r : kRows) {
        if (r == "locked") {
            EXPECT_EQ(user.rows[r], Figures{}) << r;
            continue;
        }
        readable.push_back(t + "/" + r);
        EXPECT_EQ(user.rows[r], root.rows[r]) << r;
    }
    EXPECT_EQ(user.totals, Reference(readable));

    // Without the helper: st_blocks, and said so; the figures are complete.
    const std::vector<std::string> without = NobodyPrefix({"DENSORA_BTRFS_PROBE=none"});
    const Parsed estimate = RunCli(without, t + "/clones", cli);
    EXPECT_EQ(estimate.rc, 0) << estimate.text;
    EXPECT_FALSE(estimate.exact) << estimate.text;
    EXPECT_NE(estimate.text.find("\"estimated_files\": 2"), std::string::npos) << estimate.text;
    std::string text;
    std::vector<std::string> report = without;
    report.insert(report.end(), {cli, "report", t + "/clones"});
    EXPECT_EQ(RunProgram(report, &text), 0);
    EXPECT_NE(text.find("Sizes on disk are estimates for 2 files"), std::string::npos) << text;
    // A helper without its capability is no helper: estimates as well. (A
    // plain copy: the built one may have been given the capability.)
    const std::string plain = m.Path("plain-helper");
    ASSERT_EQ(RunOk({"cp", std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe", plain}), 0);
    const Parsed powerless = RunCli(NobodyPrefix({"DENSORA_BTRFS_PROBE=" + plain}), t + "/clones", cli);
    EXPECT_FALSE(powerless.exact) << powerless.text;
    EXPECT_EQ(powerless.totals.onDisk, 2 << 20);
}

TEST(ExactCounts, FilesAnOrdinaryUserMayNotReadAreEstimatesForThemAndSaidSo)
{
    // Root's two 0600 files of the same size and st_blocks, one that packs
    // well and one that does not, beside a file anyone may read, in a folder
    // anyone may list.
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 128, "compress=zstd");
    const std::string t = m.Path("t");
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    Write(t + "/secret-text", "a secret that packs well\n", 40000); // 1,000,000 bytes
    WriteRandom(t + "/secret-noise", 1000000, 5);
    Write(t + "/open.txt", "anyone may read this line\n", 40000);
    for (const char* f : {"/secret-text", "/secret-noise"})
        ASSERT_EQ(::chmod((t + f).c_str(), 0600), 0) << f;
    ASSERT_EQ(::chmod((t + "/open.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(fs::path(m.Root()).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.Root().c_str(), 0755), 0);
    const std::string probe = CapableHelperCopy(m, std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe");
    ASSERT_FALSE(probe.empty());
    const std::string cli = CliCopy(m);
    ASSERT_FALSE(cli.empty());
    m.Sync();
    const auto blocksBytes = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::lstat((t + "/" + name).c_str(), &st), 0) << name;
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    };
    ASSERT_EQ(blocksBytes("secret-text"), blocksBytes("secret-noise"));

    const std::vector<std::string> nobody = NobodyPrefix({"DENSORA_BTRFS_PROBE=" + probe});
    Parsed user = RunCli(nobody, t, cli);
    EXPECT_EQ(user.rc, 0) << user.text;
    EXPECT_FALSE(user.exact) << user.text;
    EXPECT_NE(user.text.find("\"estimated_files\": 2,"), std::string::npos) << user.text;
    EXPECT_NE(user.text.find(densora::report::kClosedNote), std::string::npos) << user.text;
    // The two secrets look alike, as their stat does; the file beside them
    // keeps its exact figure.
    for (const char* f : {"secret-text", "secret-noise"})
        EXPECT_EQ(user.rows[f], (Figures{1000000, blocksBytes(f)})) << f;
    EXPECT_EQ(user.rows["open.txt"], Reference({t + "/open.txt"}));
    EXPECT_LT(user.rows["open.txt"].onDisk, user.rows["open.txt"].size / 4);
    std::string text;
    std::vector<std::string> report = nobody;
    report.insert(report.end(), {cli, "report", t});
    EXPECT_EQ(RunProgram(report, &text), 0);
    EXPECT_NE(text.find(std::string("Sizes on disk are estimates for 2 files on btrfs (st_blocks): ") +
                        densora::report::kClosedNote),
              std::string::npos)
        << text;
    // Root reads them all: exact. With exact sizes turned off, the report
    // names that, not a missing helper.
    EXPECT_TRUE(RunCli({}, t, cli).exact);
    const Parsed off = RunCli({"env", "DENSORA_BTRFS_EXACT=0"}, t, cli);
    EXPECT_FALSE(off.exact) << off.text;
    EXPECT_NE(off.text.find(densora::report::kExactOffNote), std::string::npos) << off.text;
    EXPECT_EQ(off.text.find(densora::report::kProbeMissing), std::string::npos) << off.text;
}

TEST(ExactCounts, AHelperThatNeverAnswersIsGivenUpOnAndTheReportSaysSo)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 128, "compress=zstd");
    const std::string t = m.Path("t");
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    Write(t + "/one", "text that packs well\n", 20000);
    Write(t + "/two", "more text that packs well\n", 20000);
    ASSERT_EQ(::chmod(fs::path(m.Root()).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.Root().c_str(), 0755), 0);
    // A stand-in for the helper that takes its input and never reads it.
    const std::string silent = m.Path("silent-helper");
    Write(silent, "#!/bin/sh\nexec sleep 600\n");
    ASSERT_EQ(::chmod(silent.c_str(), 0755), 0);
    const std::string cli = CliCopy(m);
    ASSERT_FALSE(cli.empty());
    m.Sync();

    const std::vector<std::string> nobody =
        NobodyPrefix({"DENSORA_BTRFS_PROBE=" + silent, "DENSORA_BTRFS_PROBE_TIMEOUT=1"});
    const auto start = std::chrono::steady_clock::now();
    const Parsed user = RunCli(nobody, t, cli);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(user.rc, 0) << user.text;
    EXPECT_FALSE(user.exact) << user.text;
    EXPECT_NE(user.text.find("\"estimated_files\": 2,"), std::string::npos) << user.text;
    EXPECT_NE(user.text.find(densora::report::kProbeSilentNote), std::string::npos) << user.text;
    // Counted as the fallback counts them.
    EXPECT_EQ(user.totals.size, 20000 * 21 + 20000 * 26);
    std::string text;
    std::vector<std::string> report = nobody;
    report.insert(report.end(), {cli, "report", t});
    EXPECT_EQ(RunProgram(report, &text), 0);
    EXPECT_NE(text.find(std::string("Sizes on disk are estimates for 2 files on btrfs (st_blocks): ") +
                        densora::report::kProbeSilentNote),
              std::string::npos)
        << text;
}

TEST(ExactCounts, Ext4WithHardLinksEqualsDu)
{
    MOUNT_OR_SKIP(m, LoopFs::Ext4, 64);
    const std::string t = m.Path("t");
    for (const char* d : {"", "/a", "/b", "/b/deep"})
        ASSERT_EQ(::mkdir((t + d).c_str(), 0755), 0) << d;
    WriteRandom(t + "/a/big", 300000, 1);
    ASSERT_EQ(::link((t + "/a/big").c_str(), (t + "/a/big-again").c_str()), 0);
    ASSERT_EQ(::link((t + "/a/big").c_str(), (t + "/b/deep/big-there").c_str()), 0);
    ASSERT_EQ(::link((t + "/a/big").c_str(), (t + "/top-link").c_str()), 0);
    WriteRandom(t + "/b/small", 5000, 2);
    ASSERT_EQ(::symlink("a/big", (t + "/sym").c_str()), 0);
    m.Sync();

    // du counts each folder's own blocks too; the report counts files only.
    std::int64_t folderBlocks = 0;
    std::int64_t folderBytes = 0;
    for (const char* d : {"", "/a", "/b", "/b/deep"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((t + d).c_str(), &st), 0);
        folderBlocks += static_cast<std::int64_t>(st.st_blocks) * 512;
        folderBytes += st.st_size;
    }
    const auto du = [&](const char* unit) {
        std::string out;
        EXPECT_EQ(RunProgram({"du", "-s", unit, t}, &out), 0) << out;
        return std::stoll(out);
    };
    Parsed r = RunCli({}, t);
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.totals.onDisk, du("-B1") - folderBlocks);
    EXPECT_EQ(r.totals.size, du("-b") - folderBytes);
    // Each row counts its own links once: a holds big twice.
    EXPECT_EQ(r.rows["a"].size, 300000);
    EXPECT_EQ(r.rows["b"].size, 305000);
    EXPECT_EQ(r.rows["top-link"].size, 300000);
}

TEST(ExactCounts, DataNotYetWrittenOutIsAnEstimateThatSaysSo)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 128, "compress=zstd");
    const std::string t = m.Path("t");
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(fs::path(m.Root()).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.Root().c_str(), 0755), 0);
    const std::string probe = CapableHelperCopy(m, std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe");
    ASSERT_FALSE(probe.empty());
    const std::string cli = CliCopy(m);
    ASSERT_FALSE(cli.empty());
    ASSERT_EQ(RunOk({"sync", "-f", t}), 0);

    // Written, not yet written out: the tree holds no extent of it, and how
    // it will be compressed is not known.
    const std::string fresh = t + "/fresh.txt";
    Write(fresh, "the same line again and again, it packs well\n", 20000);
    ASSERT_EQ(::chmod(fresh.c_str(), 0644), 0);
    if (Reference({fresh}).onDisk > 0)
        GTEST_SKIP() << "the kernel wrote the file out before the scan could see it in memory";

    const std::vector<std::string> asUser = NobodyPrefix({"DENSORA_BTRFS_PROBE=" + probe});
    for (const auto& [who, prefix] : {std::pair{"root", std::vector<std::string>{}}, std::pair{"user", asUser}}) {
        const Parsed p = RunCli(prefix, t, cli);
        // Written out meanwhile (writeback does not wait for the test):
        // nothing left in memory to be said.
        if (p.exact && Reference({fresh}).onDisk > 0)
            GTEST_SKIP() << "the kernel wrote the file out during the " << who << "'s scan";
        EXPECT_EQ(p.rc, 0) << who << ": " << p.text;
        EXPECT_FALSE(p.exact) << who << ": " << p.text;
        EXPECT_NE(p.text.find("\"unsettled_files\": 1,"), std::string::npos) << who << ": " << p.text;
        EXPECT_NE(p.text.find("\"estimated_files\": 0,"), std::string::npos) << who << ": " << p.text;
        std::vector<std::string> argv = prefix.empty() ? std::vector<std::string>{"env"} : prefix;
        argv.insert(argv.end(), {cli, "report", t});
        std::string text;
        EXPECT_EQ(RunProgram(argv, &text), 0) << who;
        const bool said = text.find("Sizes on disk are estimates for 1 file: their data is not written to disk yet") !=
                          std::string::npos;
        if (!said && Reference({fresh}).onDisk > 0)
            GTEST_SKIP() << "the kernel wrote the file out during the " << who << "'s report";
        EXPECT_TRUE(said) << who << ": " << text;
    }

    // Written out: exact, compressed, and nothing more said.
    ASSERT_EQ(RunOk({"sync", "-f", fresh}), 0);
    for (const auto& [who, prefix] : {std::pair{"root", std::vector<std::string>{}}, std::pair{"user", asUser}}) {
        const Parsed p = RunCli(prefix, t, cli);
        EXPECT_TRUE(p.exact) << who << ": " << p.text;
        EXPECT_NE(p.text.find("\"unsettled_files\": 0,"), std::string::npos) << who << ": " << p.text;
        EXPECT_EQ(p.totals, Reference({fresh})) << who;
        EXPECT_LT(p.totals.onDisk, p.totals.size / 4) << who;
    }
}

namespace {

struct Walked {
    std::map<std::string, Figures> rows;
    Figures totals;
    std::uint64_t remembered = 0;
    friend bool operator==(const Walked& a, const Walked& b) { return a.rows == b.rows && a.totals == b.totals; }
};

// The folder rows of t measured as a scan measures them, one walker, each
// row its own; probe: the size helper ("none": the tree search itself).
Walked WalkRows(const std::string& t, const std::vector<std::string>& rows, std::size_t forgetAfter,
                const std::string& probe)
{
    densora::scan::SeenRegistry seen;
    densora::scan::WalkOptions options;
    options.seen = &seen;
    options.forgetAfter = forgetAfter;
    options.probePath = probe;
    densora::scan::TreeWalker walker;
    walker.SetOptions(options);
    Walked w;
    const int top = ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(top, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        walker.SetRow(static_cast<std::uint32_t>(i));
        densora::scan::TreeSums sums;
        walker.Measure(top, rows[i].c_str(), false, {}, sums);
        w.rows[rows[i]] = Figures{sums.size, sums.onDisk};
        w.totals.size += sums.totalSize;
        w.totals.onDisk += sums.totalOnDisk;
    }
    ::close(top);
    w.remembered = seen.Remembered();
    return w;
}

} // namespace

TEST(ExactCounts, ExtentsNoOtherFileRefersToAreLetGoOnceCounted)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 256, "compress=zstd");
    MakeFixture(m);
    if (HasFatalFailure())
        return;
    const std::string t = m.Path("t");
    // Files of their own extent each: nothing else refers to those.
    ASSERT_EQ(::mkdir((t + "/fresh").c_str(), 0755), 0);
    constexpr int kFresh = 40;
    for (int i = 0; i < kFresh; ++i)
        WriteRandom(t + "/fresh/f" + std::to_string(i), 65536, 100 + static_cast<unsigned>(i));
    m.Sync();
    std::vector<std::string> rows;
    std::vector<std::string> paths;
    for (const auto& r : kRows)
        if (r != "top-clone") // a file: the walker measures folders
            rows.push_back(r);
    rows.push_back("fresh");
    for (const auto& r : rows)
        paths.push_back(t + "/" + r);

    // Remembering every extent: the independent count.
    const Walked all = WalkRows(t, rows, 0, "none");
    for (const auto& r : rows)
        EXPECT_EQ(all.rows.at(r), Reference({t + "/" + r})) << r;
    EXPECT_EQ(all.totals, Reference(paths));

    // Asking after every extent which no other file refers to: the same
    // figures (the reflinks, the snapshot, the partly overwritten file and
    // the file with links in two rows keep theirs), and the fresh files'
    // extents let go.
    const Walked lean = WalkRows(t, rows, 1, "none");
    EXPECT_EQ(lean, all);
    EXPECT_LE(lean.remembered + kFresh, all.remembered) << lean.remembered << " of " << all.remembered;
    // In lots larger than the scan: nothing let go, the same figures.
    const Walked unswept = WalkRows(t, rows, 1 << 20, "none");
    EXPECT_EQ(unswept, all);
    EXPECT_EQ(unswept.remembered, all.remembered);

    // Through the size helper (the tree search refused here): the same.
    ASSERT_EQ(::chmod(fs::path(m.Root()).parent_path().c_str(), 0755), 0);
    const std::string probe = CapableHelperCopy(m, std::string(DENSORA_BINARY_DIR) + "/probe/densora-btrfs-probe");
    ASSERT_FALSE(probe.empty());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cap_t caps = cap_get_proc();
        const cap_value_t admin = CAP_SYS_ADMIN;
        const bool lowered =
            caps && cap_set_flag(caps, CAP_EFFECTIVE, 1, &admin, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
        if (caps)
            cap_free(caps);
        if (!lowered)
            ::_exit(2);
        const Walked helped = WalkRows(t, rows, 1, probe);
        if (!(helped == all))
            ::_exit(3);
        ::_exit(helped.remembered + kFresh <= all.remembered ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not lower CAP_SYS_ADMIN, 3: other figures, 4: nothing let go";

    // An ordinary user through the helper, in small lots: the report's
    // figures stay those of the independent count.
    const std::string cli = CliCopy(m);
    ASSERT_FALSE(cli.empty());
    const Parsed user =
        RunCli(NobodyPrefix({"DENSORA_BTRFS_PROBE=" + probe, "DENSORA_BTRFS_FORGET_AFTER=1"}), t + "/clones", cli);
    EXPECT_TRUE(user.exact) << user.text;
    EXPECT_EQ(user.totals, Reference({t + "/clones"}));
    const Parsed root = RunCli({"env", "DENSORA_BTRFS_FORGET_AFTER=1"}, t, cli);
    std::vector<std::string> everything;
    for (const auto& r : kRows)
        everything.push_back(t + "/" + r);
    everything.push_back(t + "/fresh");
    EXPECT_EQ(root.totals, Reference(everything)) << root.text;
}
