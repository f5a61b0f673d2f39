// densora-cli estimate: its options, its three formats and its errors.
#include "cli/CliInProcess.h"
#include "cli/CliRun.h"
#include "cli/Commands.h"
#include "estimate/EstimateData.h"
#include "report/TextEscape.h"
#include "support/LoopMount.h"
#include "support/TempTree.h"
#include "support/UserSwitch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

using namespace densora::test;

namespace {

TEST(EstimateCli, RefusesBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"estimate"}, "exactly one FOLDER"},
        {{"estimate", "/tmp", "/usr"}, "exactly one FOLDER"},
        {{"estimate", "--algorithm", "lz4", "/tmp"}, "invalid value 'lz4' for --algorithm"},
        {{"estimate", "--level", "x", "/tmp"}, "invalid value 'x' for --level"},
        {{"estimate", "--algorithm", "zstd", "--level", "16", "/tmp"}, "level 16 is not one of zstd's levels"},
        {{"estimate", "--algorithm=lzo", "--level=1", "/tmp"}, "it has none"},
        {{"estimate", "--format", "xml", "/tmp"}, "invalid value 'xml' for --format"},
        {{"estimate", "--sort", "name", "/tmp"}, "unknown option --sort for estimate"},
        {{"estimate", "--level"}, "option --level needs a value"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunInProcess(c.args);
        EXPECT_EQ(o.status, densora::cli::kExitUsage) << c.message;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
    EXPECT_NE(densora::cli::UsageText().find("densora-cli estimate [--algorithm zstd|lzo|zlib]"), std::string::npos);
}

TEST(EstimateCli, SaysSoWhereNothingCanBeCompressed)
{
    TempTree tree("estimate");
    ASSERT_TRUE(WriteAt(tree.Path("a"), TextBytes(1000)));
    const Outcome o = RunInProcess({"estimate", tree.Root()});
    // /tmp is tmpfs, ext4 or an overlay here: none compresses files.
    EXPECT_EQ(o.status, densora::cli::kExitFailed);
    EXPECT_NE(o.err.find("has no file based compression"), std::string::npos) << o.err;
    const Outcome missing = RunInProcess({"estimate", tree.Path("nothing-here")});
    EXPECT_EQ(missing.status, densora::cli::kExitUsage);
    EXPECT_NE(missing.err.find("cannot open folder"), std::string::npos) << missing.err;
}

class EstimateCliOnBtrfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        mount_ = std::make_unique<LoopMount>(LoopFs::Btrfs, 200);
        if (!mount_->Ok())
            GTEST_SKIP() << mount_->SkipReason();
        folder_ = mount_->Path("f");
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder_ + "/docs").c_str(), 0755), 0);
        ASSERT_TRUE(WriteAt(folder_ + "/docs/a.txt", TextBytes(600 * 1024)));
        ASSERT_TRUE(WriteAt(folder_ + "/docs/b.txt", TextBytes(200 * 1024, 9)));
        ASSERT_TRUE(WriteAt(folder_ + "/noise.bin", RandomBytes(256 * 1024)));
        ASSERT_TRUE(WriteAt(folder_ + "/tab\tname", TextBytes(10)));
        mount_->Sync();
    }

    std::unique_ptr<LoopMount> mount_;
    std::string folder_;
};

TEST_F(EstimateCliOnBtrfs, TextTableWithTotalsAndAlgorithm)
{
    const Outcome o = RunInProcess({"estimate", "--full", folder_});
    ASSERT_EQ(o.status, densora::cli::kExitOk) << o.err;
    std::istringstream lines(o.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_GE(all.size(), 8u) << o.out;
    EXPECT_EQ(all[0], "Path: " + folder_ + "/");
    EXPECT_EQ(all[1].rfind("Estimate: zstd level 3 on btrfs (every unit read, ", 0), 0u) << all[1];
    EXPECT_EQ(all[2].rfind("Name", 0), 0u);
    EXPECT_NE(all[2].find("Size  Compresed  Estimated  Saving"), std::string::npos) << all[2];
    // Largest first; the random file saves nothing, the text a lot.
    EXPECT_EQ(all[3].rfind("docs ", 0), 0u) << all[3];
    EXPECT_EQ(all[4].rfind("noise.bin ", 0), 0u) << all[4];
    EXPECT_NE(all[4].find("256 KB     256 KB     0 %"), std::string::npos) << all[4];
    EXPECT_EQ(all[5].rfind("tab\\tname ", 0), 0u) << all[5];
    EXPECT_EQ(all[6].rfind("Size: ", 0), 0u);
    EXPECT_NE(all[6].find("    Estimated: "), std::string::npos);
    EXPECT_EQ(all[7], "File System: btrfs    (Supports file based compression)");
}

TEST_F(EstimateCliOnBtrfs, TsvAndJsonCarryTheSameFigures)
{
    const Outcome tsv = RunInProcess({"estimate", "--format", "tsv", "--algorithm", "lzo", folder_});
    ASSERT_EQ(tsv.status, densora::cli::kExitOk) << tsv.err;
    // As the report's: byte counts and flags, then the texts, and a total line.
    EXPECT_EQ(tsv.out.rfind("kind\tname\tsize\ton_disk\testimated\terror_bound\tratio\tsampled\tunreadable\t"
                            "size_text\ton_disk_text\testimated_text\tratio_text\n",
                            0),
              0u)
        << tsv.out;
    EXPECT_NE(tsv.out.find("\nfile\tnoise.bin\t262144\t262144\t262144\t0\t0\t0\t0\t256 KB\t256 KB\t256 KB\t0 %\n"),
              std::string::npos)
        << tsv.out;
    EXPECT_NE(tsv.out.find("\nfile\ttab\\tname\t"), std::string::npos) << tsv.out;
    EXPECT_NE(tsv.out.find("\ntotal\t\t"), std::string::npos) << tsv.out;

    const Outcome json = RunInProcess({"estimate", "--format=json", "--algorithm=zlib", "--level=9", folder_});
    ASSERT_EQ(json.status, densora::cli::kExitOk) << json.err;
    EXPECT_NE(json.out.find("\"algorithm\": \"zlib\",\n  \"level\": 9,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"file_system\": \"btrfs\""), std::string::npos);
    EXPECT_NE(json.out.find("{\"name\": \"noise.bin\", \"is_folder\": false, \"size\": 262144, \"on_disk\": 262144, "
                            "\"estimated\": 262144, \"error_bound\": 0"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"name\": \"tab\\tname\""), std::string::npos);
    EXPECT_NE(json.out.find("\"unreadable\": 0,\n  \"rows\": ["), std::string::npos);
}

// The estimate's JSON is one of the shapes the schema describes, whatever
// the options, and a name that is not UTF-8 keeps its exact bytes.
TEST_F(EstimateCliOnBtrfs, JsonMatchesTheSchemaInEveryForm)
{
    ASSERT_TRUE(WriteAt(folder_ + "/odd\xff", TextBytes(5000)));
    const std::vector<std::vector<std::string>> cases{
        {"estimate", "--format", "json", folder_},
        {"estimate", "--format=json", "--full", "-q", "--threads", "1", folder_},
        {"estimate", "--format", "json", "-b", "--algorithm", "lzo", folder_},
        {"estimate", "--format", "json", "--si", "--algorithm=zlib", "--level=9", folder_},
    };
    for (const auto& args : cases) {
        const Outcome o = RunInProcess(args);
        ASSERT_EQ(o.status, densora::cli::kExitOk) << args[3] << ": " << o.err;
        EXPECT_EQ(SchemaComplaint(o.out), "") << o.out;
        EXPECT_NE(
            o.out.find("{\"name\": \"odd\\ufffd\", \"name_bytes\": \"" + densora::report::Base64("odd\xff") + "\""),
            std::string::npos)
            << o.out;
    }
    const Outcome bytes = RunInProcess({"estimate", "--format", "tsv", "-b", folder_});
    ASSERT_EQ(bytes.status, densora::cli::kExitOk) << bytes.err;
    EXPECT_NE(bytes.out.find("\nfile\tnoise.bin\t262144\t262144\t262144\t0\t0\t0\t0\t262144\t262144\t262144\t0 %\n"),
              std::string::npos)
        << bytes.out;
}

TEST_F(EstimateCliOnBtrfs, FileClosedToAnOrdinaryUserIsCountedAndSaidWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an ordinary user in a child";
    ASSERT_TRUE(WriteAt(folder_ + "/docs/secret.txt", TextBytes(50 * 1024)));
    ASSERT_EQ(::chmod((folder_ + "/docs/secret.txt").c_str(), 0600), 0);
    // The image is mounted inside a folder only root may enter; the user must
    // reach the volume to be refused the one file.
    const std::filesystem::path mountPoint = std::filesystem::path(folder_).parent_path();
    ASSERT_EQ(::chmod(mountPoint.parent_path().c_str(), 0755), 0);
    // Its data cannot be read, so it counts at today's size on disk, the exit
    // status says the estimate is incomplete, and the user is told why.
    EXPECT_EQ(AsNobody(false,
                       [&] {
                           const Outcome o = RunInProcess({"estimate", folder_});
                           return o.status == densora::cli::kExitFailed &&
                                  o.err.find("densora-cli: 1 entries could not be read") != std::string::npos &&
                                  o.err.find("(read without CAP_DAC_READ_SEARCH: what is closed to this user was "
                                             "not read)") != std::string::npos;
                       }),
              0)
        << "1: not counted, not exit 1, or not said; 3: no user switch";
}

} // namespace
