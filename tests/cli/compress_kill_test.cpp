// densora-cli compress / decompress killed with SIGKILL at random moments on a
// tree of large files: after every kill, and again after the volume is
// mounted afresh, every file holds the same bytes and the same times.
#include "cli/CompressFixtures.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <chrono>
#include <iostream>
#include <random>

using namespace densora::test;

namespace {

constexpr int kKillsEach = 10;

void SetOddTimes(const std::string& path, long seconds)
{
    const struct timespec times[2] = {{seconds, 123456789}, {seconds + 1, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace

TEST(CompressKill, KilledAnywhereLeavesDataAndTimesExact)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 512);
    const std::string tree = m.Path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::uint64_t>> files = {
        {"big1", 48 << 20}, {"sub/big2", 32 << 20}, {"sub/small", 100 << 10}, {"tail", (8 << 20) + 1234}};
    long when = 1000000000;
    for (const auto& [rel, size] : files) {
        ASSERT_TRUE(WriteCompressibleFile(tree + "/" + rel, size));
        SetOddTimes(tree + "/" + rel, when += 1000);
    }
    m.Sync();
    const auto before = RecordTree(tree);
    ASSERT_EQ(before.size(), files.size());

    // How long each command takes left alone, so the kills land inside it.
    int took[2] = {0, 0};
    for (const int decompress : {0, 1}) {
        const auto start = std::chrono::steady_clock::now();
        const CliRun full = RunDensoraCli({decompress ? "decompress" : "compress", tree});
        ASSERT_EQ(full.status, 0) << full.err;
        took[decompress] = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    ASSERT_EQ(RecordTree(tree), before);
    std::mt19937 random(20261215);
    int killed = 0;
    int checks = 0;
    for (int i = 0; i < 2 * kKillsEach; ++i) {
        const bool decompress = i % 2 == 1;
        if (decompress) {
            // Something to decompress: the whole tree compressed first.
            const CliRun full = RunDensoraCli({"compress", tree});
            ASSERT_EQ(full.status, 0) << full.err;
        }
        const int ms = std::uniform_int_distribution<int>(1, std::max(2, took[decompress] * 9 / 10))(random);
        const CliRun r = RunDensoraCli({decompress ? "decompress" : "compress", tree}, ms);
        if (r.killed)
            ++killed;
        else
            EXPECT_EQ(r.status, 0) << r.err;
        m.Sync();
        EXPECT_EQ(RecordTree(tree), before)
            << (decompress ? "decompress" : "compress") << " killed after " << ms << " ms";
        ++checks;
    }
    // Nothing held only in memory: the volume mounted afresh shows the same.
    ASSERT_EQ(::umount2(m.Root().c_str(), 0), 0);
    ASSERT_EQ(RunProgram({"mount", "-o", "loop", m.Image(), m.Root()}), 0);
    EXPECT_EQ(RecordTree(tree), before) << "after mounting again";
    // Most runs should have been cut short; otherwise the delays prove little.
    EXPECT_GE(killed, kKillsEach);
    std::cout << "uninterrupted: compress " << took[0] << " ms, decompress " << took[1] << " ms\n";
    std::cout << "kills: " << killed << " of " << 2 * kKillsEach << " runs, checks: " << checks + 1
              << ", files checked each time: " << before.size() << "\n";
}

namespace {

// Staging folders anywhere below path, by path.
void FindStagingFolders(const std::string& path, std::vector<std::string>& found)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& n : names) {
        const std::string full = path + "/" + n;
        if (n.rfind(".densora-rewrite-", 0) == 0)
            found.push_back(full);
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            FindStagingFolders(full, found);
    }
}

// The user's files only: what a staging folder holds is a copy in the making.
std::map<std::string, FileRecord> RecordUserFiles(const std::string& tree)
{
    auto all = RecordTree(tree);
    for (auto it = all.begin(); it != all.end();)
        it = it->first.find(".densora-rewrite-") != std::string::npos ? all.erase(it) : std::next(it);
    return all;
}

} // namespace

TEST(CompressKill, Ntfs3gKilledAnywhereLeavesDataExactAndACleanRunLeavesNoStagingFolder)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 256);
    const std::string tree = m.Path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::uint64_t>> files = {
        {"big1", 12 << 20}, {"sub/big2", 8 << 20}, {"sub/small", 100 << 10}, {"tail", (4 << 20) + 1234}};
    long when = 1000000000;
    for (const auto& [rel, size] : files) {
        ASSERT_TRUE(WriteCompressibleFile(tree + "/" + rel, size));
        SetOddTimes(tree + "/" + rel, when += 1000);
    }
    m.Sync();
    const auto before = RecordUserFiles(tree);
    ASSERT_EQ(before.size(), files.size());

    int took[2] = {0, 0};
    for (const int decompress : {0, 1}) {
        const auto start = std::chrono::steady_clock::now();
        const CliRun full = RunDensoraCli({decompress ? "decompress" : "compress", tree});
        ASSERT_EQ(full.status, 0) << full.err;
        took[decompress] = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    ASSERT_EQ(RecordUserFiles(tree), before);
    std::mt19937 random(20270104);
    int killed = 0;
    std::size_t leftMost = 0;
    for (int i = 0; i < 2 * kKillsEach; ++i) {
        const bool decompress = i % 2 == 1;
        const int ms = std::uniform_int_distribution<int>(1, std::max(2, took[decompress] * 9 / 10))(random);
        const CliRun r = RunDensoraCli({decompress ? "decompress" : "compress", tree}, ms);
        if (r.killed)
            ++killed;
        else
            EXPECT_EQ(r.status, 0) << r.err;
        m.Sync();
        EXPECT_EQ(RecordUserFiles(tree), before)
            << (decompress ? "decompress" : "compress") << " killed after " << ms << " ms";
        std::vector<std::string> left;
        FindStagingFolders(tree, left);
        leftMost = std::max(leftMost, left.size());
        // A later run never walks into what an earlier one left.
        for (const std::string& f : left) {
            std::vector<std::string> nested;
            FindStagingFolders(f, nested);
            EXPECT_EQ(nested, std::vector<std::string>{}) << f;
        }
    }
    // One run to the end clears away whatever the killed ones left.
    const CliRun clean = RunDensoraCli({"compress", tree});
    EXPECT_EQ(clean.status, 0) << clean.err;
    std::vector<std::string> left;
    FindStagingFolders(tree, left);
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(RecordTree(tree), before);
    ASSERT_EQ(::umount2(m.Root().c_str(), 0), 0);
    ASSERT_EQ(RunProgram({"ntfs-3g", m.Image(), m.Root()}), 0);
    EXPECT_EQ(RecordTree(tree), before) << "after mounting again";
    EXPECT_GE(killed, kKillsEach);
    std::cout << "ntfs-3g uninterrupted: compress " << took[0] << " ms, decompress " << took[1] << " ms\n";
    std::cout << "kills: " << killed << " of " << 2 * kKillsEach << ", most staging folders left at once: " << leftMost
              << "\n";
}
