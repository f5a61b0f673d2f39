// The scan and the compression walk on a real btrfs image (root only).
#include "platform/FileSystem.h"
#include "scan/FixtureTree.h"
#include "scan/ScanThread.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

using namespace densora::test;

namespace {

void WriteText(const std::string& path, int lines)
{
    // A line has at least 37 bytes, so 20000 lines give 740000 bytes or more, enough to take many
    // blocks on disk.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < lines; ++i)
        out << "row " << (i % 13) << " of some very compressible text\n";
}

// Looks at the entry itself through lstat, not at a link's target. A path that cannot be read
// counts as not marked.
bool Marked(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return densora::platform::HasCompressedOrSparseAttribute(AT_FDCWD, path.c_str(), st);
}

} // namespace

TEST(ScanBtrfs, CompressWalkSwitchesEveryFolderAndTheScanSeesTheSaving)
{
    LoopMount m(LoopFs::Btrfs);
    if (!m.Ok())
        GTEST_SKIP() << m.SkipReason();
    for (const char* d : {"t", "t/a", "t/a/b", "t/c"})
        ASSERT_EQ(::mkdir(m.Path(d).c_str(), 0755), 0);
    WriteText(m.Path("t/top.txt"), 20000);
    WriteText(m.Path("t/a/b/deep.txt"), 20000);
    WriteText(m.Path("t/c/other.txt"), 20000);
    m.Sync();

    // Starting values other than zero show that the walk adds to them: the size must end at 5 plus
    // the tree's own.
    std::int64_t size = 5;
    std::int64_t disk = 6;
    TScan::GetFolderSize(m.Path("t/"), size, disk, 1);
    // The marks and sizes below are read after writeback, when btrfs has allocated the extents.
    m.Sync();
    for (const char* p : {"t", "t/a", "t/a/b", "t/c", "t/top.txt", "t/a/b/deep.txt", "t/c/other.txt"})
        EXPECT_TRUE(Marked(m.Path(p))) << p;
    const auto plain = TreeSizes(m.Path("t"));
    EXPECT_EQ(size, 5 + plain.first);

    // The scan: exact sizes on disk, well below the logical sizes.
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(m.Root() + "/", sink);
    std::map<std::string, TNewItemData> rows;
    for (const auto& i : r.items)
        rows[i.Name] = i;
    ASSERT_EQ(rows.count("t"), 1u);
    EXPECT_EQ(rows["t"].Size, plain.first);
    // The tree must take less than a third of its logical size on disk.
    EXPECT_LT(rows["t"].CompressedSize * 3, rows["t"].Size);
    EXPECT_TRUE(rows["t"].Compressed);

    // Measuring again without switching gives the same sizes.
    std::int64_t size2 = 0;
    std::int64_t disk2 = 0;
    TScan::GetFolderSize(m.Path("t/"), size2, disk2, 0);
    EXPECT_EQ(size2, rows["t"].Size);
    // The scan's row and a plain measurement must agree to the byte, as nothing was written
    // between them.
    EXPECT_EQ(disk2, rows["t"].CompressedSize);

    // Decompressing walks the same folders back.
    std::int64_t size3 = 0;
    std::int64_t disk3 = 0;
    TScan::GetFolderSize(m.Path("t/"), size3, disk3, -1);
    m.Sync();
    for (const char* p : {"t", "t/a", "t/a/b", "t/c", "t/top.txt", "t/a/b/deep.txt", "t/c/other.txt"})
        EXPECT_FALSE(Marked(m.Path(p))) << p;
    std::int64_t size4 = 0;
    std::int64_t disk4 = 0;
    TScan::GetFolderSize(m.Path("t/"), size4, disk4, 0);
    // Not an equality: a file's last, partly filled block is counted whole, so the size on disk
    // may exceed the logical one.
    EXPECT_GE(disk4, size4);
}

TEST(ScanBtrfs, EachWorkerMeasuresAsItsOptionsSay)
{
    LoopMount m(LoopFs::Btrfs, 0, "compress=zstd");
    if (!m.Ok())
        GTEST_SKIP() << m.SkipReason();
    WriteText(m.Path("text"), 40000);
    m.Sync();
    struct stat st {};
    ASSERT_EQ(::lstat(m.Path("text").c_str(), &st), 0);

    // The same file, two workers: the exact figure from the extents, and the
    // st_blocks figure that a worker told not to search gives, whatever the
    // other one was told.
    TScanSetup exact;
    TScanSetup blocks;
    blocks.Measure.ExactBtrfs = false;
    const ScanResult a = RunScan(m.Root() + "/", std::make_shared<RecordingSink>(), {}, exact);
    const ScanResult b = RunScan(m.Root() + "/", std::make_shared<RecordingSink>(), {}, blocks);
    ASSERT_EQ(a.items.size(), 1u);
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(b.items[0].CompressedSize, static_cast<std::int64_t>(st.st_blocks) * 512);
    EXPECT_LT(a.items[0].CompressedSize * 3, a.items[0].Size);
    EXPECT_NE(a.items[0].CompressedSize, b.items[0].CompressedSize);
}
