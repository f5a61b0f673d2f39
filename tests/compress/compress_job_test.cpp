// The compress job on a real btrfs: where a stop lands (every file either
// wholly switched or left exactly as it was, and the job's own count of what
// it did says which), the progress it publishes, the stop at a refused file,
// and a process out of descriptors.
#include "compress/CompressJob.h"
#include "cli/CompressFixtures.h"
#include "platform/Compression.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "support/UserSwitch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

using densora::compress::CompressJob;
using densora::compress::JobOptions;
using densora::compress::JobProgress;
using densora::compress::JobResult;
using densora::compress::PathOutcome;
using densora::test::HasEncodedExtent;
using densora::test::LoopFs;
using densora::test::LoopMount;
using densora::test::RecordTree;

namespace {

constexpr int kFolders = 4;
constexpr int kFilesPerFolder = 40;
constexpr std::uint64_t kFileBytes = 64 << 10;

// root/f0 .. f3, each with 40 compressible files of 64 KiB, and a file of its own.
void BuildTree(const LoopMount& m)
{
    ASSERT_EQ(::mkdir(m.Path("root").c_str(), 0755), 0);
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = "root/f" + std::to_string(f);
        ASSERT_EQ(::mkdir(m.Path(folder).c_str(), 0755), 0);
        for (int i = 0; i < kFilesPerFolder; ++i)
            ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path(folder + "/" + std::to_string(i)), kFileBytes));
    }
    ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path("alone"), kFileBytes));
    m.Sync();
}

// Regular files of the tree below root (relative path) with encoded extents.
int EncodedFiles(const LoopMount& m, const std::string& root)
{
    int encoded = 0;
    for (const auto& [rel, record] : RecordTree(m.Path(root)))
        encoded += HasEncodedExtent(m.Path(root + "/" + rel)) ? 1 : 0;
    return encoded;
}

} // namespace

TEST(CompressJob, AStopLeavesEveryFileWhollySwitchedOrUntouchedAndCountsWhich)
{
    // When the stop is asked: before the run, after the first path, and
    // part way into the folder tree (after so many files were done).
    struct Case {
        const char* name;
        int afterFiles; // -1: not by the count of files
        bool beforeRun;
        bool afterFirstPath;
    };
    const Case cases[] = {
        {"before the run", -1, true, false},
        {"after the first path", -1, false, true},
        {"after one file", 1, false, false},
        {"half way", kFolders * kFilesPerFolder / 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MOUNT_OR_SKIP(m, LoopFs::Btrfs, 300);
        BuildTree(m);
        const auto before = RecordTree(m.Root());

        // A low descriptor limit keeps the batches of files held for one
        // writeback wait small, so outcomes arrive all through the tree.
        struct Limit {
            struct rlimit was {};
            Limit()
            {
                ::getrlimit(RLIMIT_NOFILE, &was);
                struct rlimit low = was;
                low.rlim_cur = 128;
                ::setrlimit(RLIMIT_NOFILE, &low);
            }
            ~Limit() { ::setrlimit(RLIMIT_NOFILE, &was); }
        } limit;
        CompressJob job({m.Path("root"), m.Path("alone")}, JobOptions{});
        std::vector<PathOutcome> reported;
        job.OnPathDone([&](const PathOutcome& done) {
            reported.push_back(done);
            if (c.afterFirstPath)
                job.Cancel();
        });
        if (c.beforeRun)
            job.Cancel();
        std::atomic<bool> over{false};
        std::thread stopper([&] {
            while (c.afterFiles >= 0 && !over.load() && job.Snapshot().filesDone < c.afterFiles)
                std::this_thread::yield();
            if (c.afterFiles >= 0)
                job.Cancel();
        });
        const JobResult result = job.Run();
        over = true;
        stopper.join();
        const JobProgress last = job.Snapshot();
        m.Sync();

        // Data and times exactly as they were, for every file, switched or not.
        EXPECT_EQ(RecordTree(m.Root()), before);
        EXPECT_TRUE(result.cancelled);
        EXPECT_TRUE(result.result.Ok());
        const int encoded = EncodedFiles(m, "root") + (HasEncodedExtent(m.Path("alone")) ? 1 : 0);
        // What the job says it did is what the volume holds: no file was
        // left part way, none switched without being counted.
        EXPECT_EQ(encoded, last.filesDone);
        if (c.beforeRun) {
            EXPECT_EQ(encoded, 0);
            EXPECT_EQ(result.notTried, 2u);
            EXPECT_EQ(result.stoppedAt, m.Path("root"));
            EXPECT_TRUE(reported.empty());
        } else if (c.afterFirstPath) {
            EXPECT_EQ(EncodedFiles(m, "root"), kFolders * kFilesPerFolder);
            EXPECT_FALSE(HasEncodedExtent(m.Path("alone")));
            EXPECT_EQ(result.notTried, 1u);
            EXPECT_EQ(result.stoppedAt, m.Path("alone"));
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_TRUE(reported[0].finished);
        } else {
            // Stopped inside the tree: the folder is reported, marked as not
            // finished, with its new figures; the path after it was not tried.
            EXPECT_GE(encoded, c.afterFiles);
            EXPECT_LT(encoded, kFolders * kFilesPerFolder);
            EXPECT_FALSE(HasEncodedExtent(m.Path("alone")));
            EXPECT_EQ(result.notTried, 1u);
            EXPECT_EQ(result.stoppedAt, m.Path("root"));
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_FALSE(reported[0].finished);
            EXPECT_TRUE(reported[0].measured);
            EXPECT_EQ(reported[0].size, kFolders * kFilesPerFolder * static_cast<std::int64_t>(kFileBytes));
        }
    }
}

TEST(CompressJob, ProgressOnlyGrowsAndEndsAtThePlannedTotals)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 300);
    BuildTree(m);
    CompressJob job({m.Path("root"), m.Path("alone")}, JobOptions{});
    std::vector<JobProgress> seen;
    std::atomic<bool> over{false};
    std::thread watcher([&] {
        while (!over.load())
            seen.push_back(job.Snapshot());
    });
    const JobResult result = job.Run();
    over = true;
    watcher.join();
    seen.push_back(job.Snapshot());

    constexpr std::int64_t kFiles = kFolders * kFilesPerFolder + 1;
    constexpr std::int64_t kBytes = kFiles * static_cast<std::int64_t>(kFileBytes);
    ASSERT_TRUE(result.result.Ok());
    EXPECT_EQ(result.result.switched, kFiles + kFolders + 1); // and the folders
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const JobProgress& a = seen[i - 1];
        const JobProgress& b = seen[i];
        EXPECT_GE(b.bytesPlanned, a.bytesPlanned) << i;
        EXPECT_GE(b.bytesDone, a.bytesDone) << i;
        EXPECT_GE(b.filesPlanned, a.filesPlanned) << i;
        EXPECT_GE(b.filesDone, a.filesDone) << i;
        EXPECT_GE(b.pathsDone, a.pathsDone) << i;
        EXPECT_LE(b.bytesDone, b.bytesPlanned) << i;
        EXPECT_FALSE(!a.planning && b.planning) << i; // the plan comes first, once
        // Once planned, the totals are the whole run's: nothing is done
        // before it is counted.
        if (!b.planning) {
            EXPECT_EQ(b.bytesPlanned, kBytes) << i;
            EXPECT_EQ(b.filesPlanned, kFiles) << i;
        }
    }
    const JobProgress& end = seen.back();
    EXPECT_FALSE(end.planning);
    EXPECT_EQ(end.bytesDone, kBytes);
    EXPECT_EQ(end.filesDone, kFiles);
    EXPECT_EQ(end.pathsDone, 2u);
    EXPECT_EQ(end.refused, 0);
}

TEST(CompressJob, KnownSizesSkipThePlanAndTheProgressStillEndsAtTheTotal)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 300);
    BuildTree(m);
    constexpr std::int64_t kTree = kFolders * kFilesPerFolder * static_cast<std::int64_t>(kFileBytes);
    CompressJob job({m.Path("root")}, JobOptions{});
    job.SetKnownSizes({kTree});
    const JobResult result = job.Run();
    const JobProgress end = job.Snapshot();
    EXPECT_TRUE(result.result.Ok());
    EXPECT_EQ(end.bytesPlanned, kTree);
    EXPECT_EQ(end.bytesDone, kTree);
    EXPECT_EQ(end.filesDone, kFolders * kFilesPerFolder);
    EXPECT_EQ(EncodedFiles(m, "root"), kFolders * kFilesPerFolder);
}

TEST(CompressJob, ARefusedFileRowStopsTheRunAndNamesWhatWasNotTried)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    for (const char* name : {"a-ok", "b-locked", "c-ok", "d-ok"})
        ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path(name), kFileBytes));
    ASSERT_EQ(::chmod(m.Path("b-locked").c_str(), 0444), 0);
    m.Sync();
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop at a refused file" : "go on");
        JobOptions options;
        options.stopAtRefusedFile = stop;
        options.switching.decompress = !stop; // each round starts from the other state
        CompressJob job({m.Path("a-ok"), m.Path("b-locked"), m.Path("c-ok"), m.Path("d-ok")}, options);
        const JobResult result = job.Run();
        ASSERT_EQ(result.result.Refused(), 1u);
        EXPECT_EQ(result.result.refusals[0].path, m.Path("b-locked"));
        if (stop) {
            EXPECT_EQ(result.stoppedAt, m.Path("b-locked"));
            EXPECT_EQ(result.notTried, 2u);
            ASSERT_EQ(result.paths.size(), 2u);
            EXPECT_TRUE(result.paths[1].ownRefused);
            EXPECT_FALSE(result.cancelled);
            m.Sync();
            EXPECT_TRUE(HasEncodedExtent(m.Path("a-ok")));
            EXPECT_FALSE(HasEncodedExtent(m.Path("c-ok")));
            EXPECT_FALSE(HasEncodedExtent(m.Path("d-ok")));
        } else {
            EXPECT_EQ(result.stoppedAt, "");
            EXPECT_EQ(result.notTried, 0u);
            EXPECT_EQ(result.paths.size(), 4u);
        }
    }
}

TEST(CompressJob, OutOfDescriptorsSaysSoAndCountsTheFoldersNotVisited)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    // A chain of folders with the data at its end, so that going deeper needs
    // one more descriptor at every level.
    std::string chain = "deep";
    ASSERT_EQ(::mkdir(m.Path(chain).c_str(), 0755), 0);
    for (int level = 0; level < 8; ++level) {
        chain += "/l" + std::to_string(level);
        ASSERT_EQ(::mkdir(m.Path(chain).c_str(), 0755), 0);
    }
    ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path(chain + "/data"), kFileBytes));
    m.Sync();
    const auto before = RecordTree(m.Root());

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A low limit, nearly all of it taken: the job has three descriptors.
        const struct rlimit limit {
            64, 64
        };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(90);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        if (errno != EMFILE || filler.size() < 3)
            ::_exit(91);
        for (int i = 0; i < 3; ++i) {
            ::close(filler.back());
            filler.pop_back();
        }
        CompressJob job({m.Path("deep")}, JobOptions{});
        const JobResult result = job.Run();
        std::string text = std::to_string(result.foldersNotVisited) + "\n";
        for (const auto& refusal : result.result.refusals)
            text += refusal.reason + "\n";
        const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 92);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const long notVisited = std::stol(line);
    long refusals = 0;
    while (std::getline(lines, line)) {
        ++refusals;
        // The true reason, never "the file system refused the change".
        EXPECT_EQ(line.rfind("too many open files", 0), 0u) << line;
    }
    EXPECT_GE(refusals, 1);
    EXPECT_EQ(notVisited, refusals) << text;
    m.Sync();
    EXPECT_EQ(RecordTree(m.Root()), before);
    EXPECT_FALSE(HasEncodedExtent(m.Path(chain + "/data")));
}

TEST(CompressJob, AFolderTheUserCannotReadIsARefusalWithWhyAndCounted)
{
    MOUNT_OR_SKIP(m, LoopFs::Btrfs);
    for (const char* dir : {"mine", "mine/open", "mine/closed"})
        ASSERT_EQ(::mkdir(m.Path(dir).c_str(), 0755), 0);
    for (const char* f : {"mine/open/a", "mine/closed/b"})
        ASSERT_TRUE(densora::test::WriteCompressibleFile(m.Path(f), kFileBytes));
    for (const char* p : {"mine", "mine/open", "mine/closed", "mine/open/a", "mine/closed/b"})
        ASSERT_EQ(::chown(m.Path(p).c_str(), 65534, 65534), 0);
    // The way to the volume is open to others.
    const std::string above = m.Root().substr(0, m.Root().rfind('/'));
    ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.Root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m.Path("mine/closed").c_str(), 0311), 0); // may be passed through, not listed
    m.Sync();
    const int status = densora::test::AsNobody(false, [&] {
        CompressJob job({m.Path("mine")}, JobOptions{});
        const JobResult result = job.Run();
        const bool one = result.result.Refused() == 1 && result.foldersNotVisited == 1;
        return one && result.result.refusals[0].path == m.Path("mine/closed") &&
               result.result.refusals[0].reason.rfind("permission denied", 0) == 0 && job.Snapshot().refused == 1;
    });
    if (status == 3)
        GTEST_SKIP() << "cannot become the user nobody";
    EXPECT_EQ(status, 0);
    m.Sync();
    EXPECT_TRUE(HasEncodedExtent(m.Path("mine/open/a")));
    EXPECT_FALSE(HasEncodedExtent(m.Path("mine/closed/b")));
}
