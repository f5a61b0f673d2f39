// The estimate's walk at a low descriptor limit: a tree far wider than the
// limit is read in full, with the same figures as without the limit.
#include "estimate/Estimator.h"
#include "estimate/EstimateData.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

using namespace densora::estimate;
using namespace densora::test;

namespace {

// Every figure of the estimate, one line per row and one for the totals.
std::string Figures(const EstimateResult& r)
{
    std::ostringstream s;
    for (const EstimateRow& row : r.rows)
        s << row.name << ' ' << row.size << ' ' << row.onDisk << ' ' << row.estimated << ' ' << row.files << ' '
          << row.skipped << ' ' << row.bytesRead << '\n';
    s << "total " << r.totalSize << ' ' << r.totalOnDisk << ' ' << r.totalEstimated << ' ' << r.totalSkipped << ' '
      << r.totalBytesRead << '\n';
    return s.str();
}

} // namespace

TEST(EstimateWalk, AWideTreeIsReadInFullAtALowDescriptorLimit)
{
    TempTree tree("estimate");
    constexpr int kFolders = 2000; // about twice the limit below
    ASSERT_EQ(::mkdir(tree.Path("wide").c_str(), 0755), 0);
    for (int i = 0; i < kFolders; ++i) {
        const std::string folder = tree.Path("wide/" + std::to_string(i));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(WriteAt(folder + "/text", TextBytes(6000, static_cast<unsigned>(i))));
    }
    ASSERT_TRUE(WriteAt(tree.Path("alone"), TextBytes(9000)));
    ::sync();
    EstimateOptions options;
    options.full = true;

    EstimateResult unlimited;
    ASSERT_TRUE(EstimateFolder(tree.Folder(), {}, options, unlimited));
    const std::string want = Figures(unlimited);
    EXPECT_EQ(unlimited.totalSkipped, 0u);
    EXPECT_EQ(unlimited.totalSize, kFolders * 6000 + 9000);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit limit {
            1024, 1024
        };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(90);
        EstimateResult limited;
        if (!EstimateFolder(tree.Folder(), {}, options, limited))
            ::_exit(91);
        const std::string got = Figures(limited);
        ::_exit(::write(report[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 92);
    }
    ::close(report[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, want);
}
