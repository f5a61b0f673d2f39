// What densora-cli compress prints about refused entries: the count after
// the totals, the first few paths with reasons (all with --verbose), a list
// in JSON, and the sum over several paths.
#include "cli/CompressFixtures.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace densora::test;

namespace {

const std::string kReadOnly = "the file is read-only or access is denied";

// Two folders, `one` with 12 read-only files among 3 others, `two` with 1.
void MakeFolders(const LoopMount& m)
{
    for (const char* d : {"one", "two"})
        ASSERT_EQ(::mkdir(m.Path(d).c_str(), 0755), 0);
    for (int i = 0; i < 15; ++i) {
        const std::string f = m.Path("one/f" + std::to_string(i));
        ASSERT_TRUE(WriteCompressibleFile(f, 64 << 10));
        if (i >= 3) {
            ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
        }
    }
    ASSERT_TRUE(WriteCompressibleFile(m.Path("two/ok"), 64 << 10));
    ASSERT_TRUE(WriteCompressibleFile(m.Path("two/locked"), 64 << 10));
    ASSERT_EQ(::chmod(m.Path("two/locked").c_str(), 0444), 0);
}

} // namespace

TEST(CompressOutput, SeveralPathsAreAllTriedAndRefusalsSummed)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    MakeFolders(m);
    const CliRun r = RunDensoraCli({"compress", m.Path("one"), m.Path("missing"), m.Path("two")});
    // A path that cannot be opened says so (status 2), and the one after it is still done.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find(m.Path("one") + "    Size: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(m.Path("two") + "    Size: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("densora-cli: cannot open " + m.Path("missing") + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("densora-cli: 13 entries refused:\n"), std::string::npos) << r.err;
    // The first ten only, and how many more.
    EXPECT_EQ(ListedRefusals(r.err).size(), 10u) << r.err;
    EXPECT_NE(r.err.find("  ... and 3 more (--verbose lists them all)\n"), std::string::npos) << r.err;
    EXPECT_TRUE(HasEncodedExtent(m.Path("two/ok")));

    const CliRun all = RunDensoraCli({"decompress", "--verbose", m.Path("one"), m.Path("two")});
    EXPECT_EQ(all.status, 1);
    const auto listed = ListedRefusals(all.err);
    EXPECT_EQ(listed.size(), 13u) << all.err;
    EXPECT_EQ(listed.at(m.Path("two/locked")), kReadOnly);
    EXPECT_EQ(all.err.find("more (--verbose"), std::string::npos);
    EXPECT_FALSE(HasEncodedExtent(m.Path("two/ok")));
}

TEST(CompressOutput, JsonListsEveryRefusal)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    MakeFolders(m);
    const CliRun r = RunDensoraCli({"compress", "--format", "json", m.Path("two")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"command\": \"compress\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"path\": \"" + m.Path("two") + "\", \"size\": 131072, \"on_disk\": "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"switched\": 2,"), std::string::npos) << r.out; // the folder and "ok"
    EXPECT_NE(r.out.find("\"refused\": 1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"refusals\": [\n    {\"path\": \"" + m.Path("two/locked") + "\", \"reason\": \"" +
                         kReadOnly + "\"}\n  ]"),
              std::string::npos)
        << r.out;

    const CliRun clean = RunDensoraCli({"decompress", "--format=json", m.Path("two/ok")});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.out.find("\"refused\": 0,\n  \"refusals\": []"), std::string::npos) << clean.out;
}
