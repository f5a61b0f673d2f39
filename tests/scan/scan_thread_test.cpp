#include "scan/FixtureTree.h"
#include "support/ResumeWithoutThreads.h"
#include "scan/ScanThread.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

using namespace densora::test;

namespace {

// A repeated name would collapse into one entry, so the tests that check the map's size also catch
// records that are missing.
std::map<std::string, TNewItemData> ByName(const std::vector<TNewItemData>& items)
{
    std::map<std::string, TNewItemData> m;
    for (const auto& i : items)
        m[i.Name] = i;
    return m;
}

// Lets a test give the icon source's answer as a lambda, which can count calls or change the tree
// in the middle of a scan.
class CallbackIcons final : public TIconSource {
public:
    explicit CallbackIcons(std::function<std::int32_t(const std::string&, bool)> fn) : fn_(std::move(fn)) {}
    std::int32_t IconIndexOf(const std::string& path, bool isFolder) override { return fn_(path, isFolder); }

private:
    std::function<std::int32_t(const std::string&, bool)> fn_;
};

// A worker set up with icons from fn.
TScanSetup WithIcons(std::function<std::int32_t(const std::string&, bool)> fn)
{
    TScanSetup setup;
    setup.Icons = std::make_shared<CallbackIcons>(std::move(fn));
    return setup;
}

} // namespace

TEST(ScanThread, FolderRecordComesBeforeFileRecordAndTotalsAddUp)
{
    TempTree t;
    t.File("a/inner", 10);
    t.File("b", 20);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);

    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].Name, "a");
    EXPECT_TRUE(r.items[0].IsFolder);
    EXPECT_EQ(r.items[0].Size, 10);
    // The second value of Lsizes is the size on disk, the first the logical size.
    EXPECT_EQ(r.items[0].CompressedSize, Lsizes(t.Path("a/inner")).second);
    // No icon source is set here, which gives index -1.
    EXPECT_EQ(r.items[0].IconIndex, -1);
    EXPECT_EQ(r.items[1].Name, "b");
    EXPECT_FALSE(r.items[1].IsFolder);
    EXPECT_EQ(r.items[1].Size, 20);
    EXPECT_EQ(r.items[1].CompressedSize, Lsizes(t.Path("b")).second);
    EXPECT_EQ(r.totalSize, 30);
    EXPECT_EQ(r.totalCompressed, r.items[0].CompressedSize + r.items[1].CompressedSize);
    // CurrentPath names the last subfolder measured, without a trailing "/".
    EXPECT_EQ(r.currentPath, t.Folder() + "a");
}

TEST(ScanThread, EmptyFolderGivesNoRecordsAndZeroTotals)
{
    TempTree t;
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.totalSize, 0);
    EXPECT_EQ(r.totalCompressed, 0);
    // No subfolder was measured, so the path was never set.
    EXPECT_EQ(r.currentPath, "");
    EXPECT_EQ(r.terminationEvents, 1);
}

TEST(ScanThread, MissingFolderEndsWithTheTerminationEventOnly)
{
    TempTree t;
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Path("does-not-exist/"), sink);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.totalSize, 0);
    EXPECT_EQ(r.terminationEvents, 1);
    // The termination event is the one call that went through the sink's synchronization.
    EXPECT_EQ(sink->Synchronized(), 1);
}

TEST(ScanThread, TerminationEventRunsBeforeTheFinishedHookThenTheWorkerLetsGo)
{
    TempTree t;
    t.File("x", 3);
    auto sink = std::make_shared<RecordingSink>();
    std::weak_ptr<TScan> weak;
    const ScanResult r = RunScan(t.Folder(), sink, [&](const std::shared_ptr<TScan>& s) { weak = s; });
    EXPECT_EQ(r.terminationEvents, 1);
    EXPECT_FALSE(r.finishedHookAtTermination);
    EXPECT_FALSE(r.finishedAtTermination);
    EXPECT_EQ(r.finishedHooks, 1);
    EXPECT_TRUE(r.finishedAtHook);
    // The worker let go of itself: nobody else holds it.
    EXPECT_TRUE(weak.expired());
}

TEST(ScanThread, FinishedHookGivenAfterTheEndRunsAtOnce)
{
    TempTree t;
    auto scan = TScan::Create(t.Folder(), std::make_shared<RecordingSink>());
    scan->Resume();
    scan->WaitFor();
    ASSERT_TRUE(scan->Finished());
    int runs = 0;
    scan->SetOnFinished([&runs] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(ScanThread, WorkerWhoseThreadCannotStartRunsItsFinishedHook)
{
    TempTree t;
    int runs = 0;
    const auto outcome = densora::test::ResumeWithoutThreads(
        [&] {
            auto scan = TScan::Create(t.Folder(), std::make_shared<RecordingSink>());
            scan->SetOnFinished([&runs] { ++runs; });
            return scan;
        },
        [&runs] { return runs == 1; });
    if (outcome == densora::test::ResumeOutcome::ThreadStarted)
        GTEST_SKIP() << "the process limit did not stop the thread here";
    EXPECT_EQ(outcome, densora::test::ResumeOutcome::CheckHeld)
        << "the finished hook did not run once, or no limit set";
}

TEST(ScanThread, EachWorkerAsksOnlyTheIconSourceItWasGiven)
{
    // Two workers side by side, one with icons and one without: nothing
    // process-wide decides for both.
    TempTree t;
    t.File("a", 50);
    std::vector<std::string> asked;
    auto withIcons = WithIcons([&](const std::string& path, bool) {
        asked.push_back(path);
        return 3;
    });
    const ScanResult a = RunScan(t.Folder(), std::make_shared<RecordingSink>());
    const ScanResult b = RunScan(t.Folder(), std::make_shared<RecordingSink>(), {}, withIcons);
    const ScanResult c = RunScan(t.Folder(), std::make_shared<RecordingSink>());
    ASSERT_EQ(a.items.size(), 1u);
    ASSERT_EQ(b.items.size(), 1u);
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(a.items[0].IconIndex, -1);
    EXPECT_EQ(b.items[0].IconIndex, 3);
    EXPECT_EQ(c.items[0].IconIndex, -1);
    EXPECT_EQ(asked, std::vector<std::string>{t.Path("a")});
}

TEST(ScanThread, OddNamesAreListedWithTheirExactBytes)
{
    TempTree t;
    const std::string notUtf8 = "bad\xff\xfe";
    const std::string newline = "two\nlines";
    t.File("..x/in", 7); // only "." and ".." are skipped
    t.File(notUtf8, 5);
    t.File(newline + "/f", 4);
    t.File("with\ttab", 1);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    const auto m = ByName(r.items);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.at("..x").Size, 7);
    EXPECT_TRUE(m.at("..x").IsFolder);
    EXPECT_EQ(m.at(notUtf8).Size, 5);
    EXPECT_EQ(m.at(newline).Size, 4);
    EXPECT_TRUE(m.at(newline).IsFolder);
    EXPECT_EQ(m.at("with\ttab").Size, 1);
    EXPECT_EQ(r.totalSize, 17);
}

TEST(ScanThread, SparseFileCountsItsLengthWithNothingOnDiskAndIsMarked)
{
    TempTree t;
    t.Sparse("holes", 1 << 20);
    t.Dir("d");
    t.Sparse("d/holes", 1 << 20);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    const auto m = ByName(r.items);
    EXPECT_EQ(m.at("holes").Size, 1 << 20);
    // A hole takes no blocks, so the whole length is logical size and nothing is on disk.
    EXPECT_EQ(m.at("holes").CompressedSize, 0);
    EXPECT_TRUE(m.at("holes").Compressed);
    EXPECT_EQ(m.at("d").Size, 1 << 20);
    EXPECT_EQ(m.at("d").CompressedSize, 0);
    // One MiB for the file and one for the folder that holds the other.
    EXPECT_EQ(r.totalSize, 2 << 20);
}

TEST(ScanThread, SymbolicLinksAreFilesAndNeverFollowed)
{
    TempTree t;
    t.File("d/big", 100000);
    t.Symlink("..", "d/up");   // a loop if it were followed
    t.Symlink("self", "self"); // a link to itself
    t.Symlink("d", "to-d");    // a link to a folder is still a file entry
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    const auto m = ByName(r.items);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(m.at("d").IsFolder);
    EXPECT_EQ(m.at("d").Size, 100000 + 2); // the link counts its own length
    EXPECT_FALSE(m.at("self").IsFolder);
    EXPECT_EQ(m.at("self").Size, 4);
    EXPECT_FALSE(m.at("to-d").IsFolder);
    EXPECT_EQ(m.at("to-d").Size, 1);
    EXPECT_EQ(m.at("to-d").CompressedSize, Lsizes(t.Path("to-d")).second);
}

// The folder the scan is started on is the exception to the rule above: a link there is resolved,
// whereas links found below it are not.
TEST(ScanThread, ScanFolderGivenAsSymbolicLinkIsFollowed)
{
    TempTree t;
    t.File("real/f", 9);
    t.Symlink("real", "link");
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Path("link/"), sink);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].Name, "f");
    EXPECT_EQ(r.totalSize, 9);
    // Also without the trailing "/".
    auto sink2 = std::make_shared<RecordingSink>();
    EXPECT_EQ(RunScan(t.Path("link"), sink2).totalSize, 9);
}

TEST(ScanThread, RecordsFollowListingOrderWhileTreesAreMeasuredInParallel)
{
    TempTree t;
    // Subfolders of very different sizes, so that they finish out of order.
    for (int i = 0; i < 40; ++i) {
        const std::string d = "sub" + std::to_string(i);
        t.Dir(d);
        // Numbers 0, 7, 14, 21, 28 and 35 get 300 files each, the rest at most two. The small ones
        // finish first, yet their records must wait for their place in the listing.
        const int files = (i % 7 == 0) ? 300 : (i % 3);
        for (int f = 0; f < files; ++f)
            t.File(d + "/n" + std::to_string(f % 10) + "/f" + std::to_string(f), static_cast<std::size_t>(f * 13 + i));
    }
    for (int i = 0; i < 25; ++i)
        t.File("file" + std::to_string(i), static_cast<std::size_t>(i * 1000));

    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);

    // Folders in listing order, followed by files in listing order: the sequence of the two
    // passes.
    std::vector<std::string> expected = ListingOrder(t.Root(), true);
    const auto files = ListingOrder(t.Root(), false);
    expected.insert(expected.end(), files.begin(), files.end());
    EXPECT_EQ(Names(r.items), expected);

    std::int64_t size = 0;
    std::int64_t disk = 0;
    for (const auto& item : r.items) {
        // Each record is checked against a separate measurement, so sizes given to the wrong
        // folder are noticed even when the totals agree.
        const auto want = item.IsFolder ? TreeSizes(t.Path(item.Name)) : Lsizes(t.Path(item.Name));
        EXPECT_EQ(item.Size, want.first) << item.Name;
        EXPECT_EQ(item.CompressedSize, want.second) << item.Name;
        size += item.Size;
        disk += item.CompressedSize;
    }
    EXPECT_EQ(r.totalSize, size);
    EXPECT_EQ(r.totalCompressed, disk);
    EXPECT_EQ(TreeSizes(t.Root()), std::make_pair(size, disk));
    // There are 40 folders, so index 39 is the last one in the listing, not the last one to finish
    // measuring.
    EXPECT_EQ(r.currentPath, t.Folder() + expected[39]);
}

TEST(ScanThread, OneHugeSubfolderSharedOutIsStillSummedExactly)
{
    TempTree t;
    // Nearly all of the tree sits below the first subfolder, so the other
    // threads run out of subfolders early and take over parts of it.
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 6; ++b)
            for (int f = 0; f < 4; ++f)
                t.File("huge/a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f),
                       static_cast<std::size_t>(a * 100 + b * 10 + f));
    t.File("tiny/f", 1);
    t.Dir("huge/a3/b2/loop");
    const bool bound = ::geteuid() == 0 && ::mount(t.Path("huge").c_str(), t.Path("huge/a3/b2/loop").c_str(), nullptr,
                                                   MS_BIND, nullptr) == 0;
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    if (bound)
        ::umount2(t.Path("huge/a3/b2/loop").c_str(), MNT_DETACH);
    const auto m = ByName(r.items);
    ASSERT_EQ(m.size(), 2u);
    const auto want = TreeSizes(t.Path("huge"));
    EXPECT_EQ(m.at("huge").Size, want.first);
    EXPECT_EQ(m.at("huge").CompressedSize, want.second);
    EXPECT_EQ(m.at("tiny").Size, 1);
    EXPECT_EQ(r.totalSize, want.first + 1);
}

TEST(ScanThread, StopDuringFolderPassKeepsSentRecordsAndEndsTheWalkThere)
{
    // Enough subfolders that a walk going on after the stop would be seen.
    TempTree t;
    for (int i = 0; i < 64; ++i)
        t.File("dir" + std::to_string(i) + "/f", 100);
    for (int i = 0; i < 4; ++i)
        t.File("file" + std::to_string(i), 10);

    std::atomic<int> iconCalls{0};
    auto sink = std::make_shared<RecordingSink>();
    std::weak_ptr<TScan> scan;
    std::size_t firstBatch = 0;
    int iconCallsAtStop = 0;
    std::int64_t totalAtStop = 0;
    sink->OnBatch([&](const std::vector<TNewItemData>& batch) {
        if (firstBatch == 0) {
            firstBatch = batch.size();
            if (auto s = scan.lock()) {
                iconCallsAtStop = iconCalls.load();
                totalAtStop = s->TotalSize();
                s->Terminate();
            }
        }
    });
    const ScanResult r = RunScan(
        t.Folder(), sink, [&](const std::shared_ptr<TScan>& s) { scan = s; },
        WithIcons([&](const std::string&, bool) { return iconCalls++; }));

    ASSERT_GT(firstBatch, 0u);
    EXPECT_EQ(r.items.size(), firstBatch);
    EXPECT_EQ(sink->Batches().size(), 1u);
    for (const auto& item : r.items)
        EXPECT_TRUE(item.IsFolder); // the stop came before any file record
    // Nothing more was measured or prepared for the window after the stop:
    // no further record, no file pass, the totals where they stood.
    EXPECT_EQ(iconCalls.load(), iconCallsAtStop);
    EXPECT_EQ(r.totalSize, totalAtStop);
    EXPECT_LT(r.totalSize, 64 * 100 + 4 * 10);
    EXPECT_EQ(r.terminationEvents, 1);
}

TEST(ScanThread, StopBeforeStartSendsNothingAndMeasuresNothing)
{
    TempTree t;
    t.File("a/f", 10);
    t.File("b", 20);
    auto sink = std::make_shared<RecordingSink>();
    // The hook runs before the worker starts, so the stop is already set when the walk begins. The
    // termination event is still due.
    const ScanResult r = RunScan(t.Folder(), sink, [](const std::shared_ptr<TScan>& s) { s->Terminate(); });
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.totalSize, 0);
    EXPECT_EQ(r.terminationEvents, 1);
}

TEST(ScanThread, AbandonCutsTheWalkShortAndStillEnds)
{
    TempTree t;
    for (int i = 0; i < 5; ++i)
        t.File("d" + std::to_string(i) + "/f", 10);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink, [](const std::shared_ptr<TScan>& s) { s->Abandon(); });
    EXPECT_TRUE(r.items.empty());
    EXPECT_FALSE(r.finishedHookAtTermination);
    EXPECT_EQ(r.terminationEvents, 1);
    EXPECT_EQ(r.finishedHooks, 1);
}

TEST(ScanThread, FileDeletedAfterListingIsLeftOut)
{
    TempTree t;
    for (int i = 0; i < 8; ++i)
        t.File("f" + std::to_string(i), 10 + static_cast<std::size_t>(i));
    // The first file asked for its icon deletes all the others; they are
    // already in the listing, so the scan meets each as a vanished name.
    std::string first;
    auto icons = WithIcons([&](const std::string& path, bool) {
        if (first.empty()) {
            first = path;
            for (int i = 0; i < 8; ++i) {
                const std::string p = t.Path("f" + std::to_string(i));
                if (p != path)
                    ::unlink(p.c_str());
            }
        }
        return 0;
    });
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink, {}, icons);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(t.Folder() + r.items[0].Name, first);
    EXPECT_EQ(r.totalSize, r.items[0].Size);
    EXPECT_EQ(r.totalCompressed, r.items[0].CompressedSize);
}

TEST(ScanThread, IconSourceGetsFullPathAndKind)
{
    TempTree t;
    t.File("d/f", 1);
    t.File("g", 1);
    std::mutex m;
    std::map<std::string, bool> asked;
    auto icons = WithIcons([&](const std::string& path, bool isFolder) {
        std::lock_guard lock(m);
        asked[path] = isFolder;
        return isFolder ? 7 : 8;
    });
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink, {}, icons);
    EXPECT_EQ((std::map<std::string, bool>{{t.Path("d"), true}, {t.Path("g"), false}}), asked);
    const auto m2 = ByName(r.items);
    EXPECT_EQ(m2.at("d").IconIndex, 7);
    EXPECT_EQ(m2.at("g").IconIndex, 8);
}

TEST(ScanThread, ManyRecordsArriveInBatchesAndInOrder)
{
    TempTree t;
    for (int i = 0; i < 20000; ++i)
        t.File("f" + std::to_string(i), 1);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    EXPECT_EQ(Names(r.items), ListingOrder(t.Root(), false));
    // With at most 8192 records in a batch, 20000 records need three batches: two hold no more
    // than 16384.
    EXPECT_GE(sink->Batches().size(), 3u);
    for (const auto& b : sink->Batches())
        EXPECT_LE(b.size(), 8192u);
    EXPECT_EQ(r.totalSize, 20000);
}

TEST(ScanThread, LargeFolderLookedAtOnTwoThreadsGivesEveryRowItsOwnFiguresInOrder)
{
    // Enough files for many chunks on both threads; every third one a hole
    // of its own length, the others data of their own length, so a row that
    // took another file's stat or attribute shows.
    TempTree t;
    constexpr int kFiles = 9000;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (i % 3 == 0)
            t.Sparse(name, 8192 + i);
        else
            t.File(name, static_cast<std::size_t>(1 + i));
    }
    // The icon source is asked from both threads; each file once.
    std::mutex m;
    std::map<std::string, int> asked;
    TScanSetup setup = WithIcons([&](const std::string& path, bool) {
        std::lock_guard lock(m);
        return ++asked[path];
    });
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink, {}, std::move(setup));
    ASSERT_EQ(Names(r.items), ListingOrder(t.Root(), false));
    std::int64_t total = 0;
    for (const TNewItemData& item : r.items) {
        const int i = std::stoi(item.Name.substr(1));
        const bool hole = i % 3 == 0;
        EXPECT_EQ(item.Size, hole ? 8192 + i : 1 + i) << item.Name;
        EXPECT_EQ(item.Compressed, hole) << item.Name;
        EXPECT_EQ(item.IconIndex, 1) << item.Name;
        if (hole) {
            EXPECT_EQ(item.CompressedSize, 0) << item.Name;
        }
        total += item.Size;
    }
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(r.totalSize, total);
}

TEST(ScanThread, TotalsAndCurrentPathCanBeReadFromAnotherThreadWhileRunning)
{
    TempTree t;
    for (int i = 0; i < 30; ++i)
        for (int f = 0; f < 20; ++f)
            t.File("d" + std::to_string(i) + "/f" + std::to_string(f), 1000);
    auto sink = std::make_shared<RecordingSink>();
    auto scan = TScan::Create(t.Folder(), sink);
    std::atomic<bool> done{false};
    // Registered before Resume, because the reader's loop ends only when this event sets the flag.
    scan->SetOnTerminate([&] { done = true; });
    std::int64_t lastSize = 0;
    bool monotonic = true;
    bool pathsOk = true;
    // The reader starts before the scan, so it also sees the state before any result. The plain
    // variables it writes are read by the test only after join.
    std::thread reader([&] {
        while (!done) {
            const std::int64_t s = scan->TotalSize();
            const std::int64_t c = scan->TotalCompressedSize();
            const std::string p = scan->CurrentPath();
            // A total may stand still between two reads but must not fall.
            monotonic = monotonic && s >= lastSize && c >= 0;
            // rfind with position 0 tests for a prefix. The path is either still empty or names
            // one of the "d" subfolders in full, not a half-written text.
            pathsOk = pathsOk && (p.empty() || p.rfind(t.Folder() + "d", 0) == 0);
            lastSize = s;
        }
    });
    scan->Resume();
    scan->WaitFor();
    reader.join();
    EXPECT_TRUE(monotonic);
    EXPECT_TRUE(pathsOk);
    // 30 folders with 20 files of 1000 bytes give 600000.
    EXPECT_EQ(scan->TotalSize(), 30 * 20 * 1000);
    EXPECT_TRUE(scan->Finished());
}

TEST(ScanThread, UnreadableSubfolderIsListedWithNothingInIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change to an unprivileged user in a child";
    TempTree t;
    t.File("open/f", 10);
    t.File("closed/secret", 50);
    t.File("open/shut/secret", 70);
    // Mode 0 does not keep root out, which is why the scan below runs as an ordinary user.
    ASSERT_EQ(::chmod(t.Path("closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod(t.Path("open/shut").c_str(), 0), 0);

    // Checks made in the child would not reach the test's result, so the child sends its records
    // through a pipe as text and the parent compares them.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        auto sink = std::make_shared<RecordingSink>();
        auto scan = TScan::Create(t.Folder(), sink);
        scan->Resume();
        scan->WaitFor();
        std::string out;
        // Each record becomes "name=size;", with a "/" before the semicolon for a folder, as in
        // "closed=0/;".
        for (const auto& i : sink->Items())
            out += i.Name + "=" + std::to_string(i.Size) + (i.IsFolder ? "/" : "") + ";";
        out += "total=" + std::to_string(scan->TotalSize());
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end; otherwise the loop below would wait for an end of
    // file that does not come.
    std::string got;
    char buf[512];
    ssize_t n;
    // Read to the end before waiting for the child, so that a full pipe cannot block the child for
    // ever.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(got.find("closed=0/;"), std::string::npos) << got;
    // The 70 bytes in open/shut are left out, while the rest of "open" still counts.
    EXPECT_NE(got.find("open=10/;"), std::string::npos) << got;
    EXPECT_NE(got.find("total=10"), std::string::npos) << got;
}

TEST(ScanThread, PseudoFileSystemBelowTheFolderIsNotMeasured)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting proc needs root";
    TempTree t;
    t.File("d/f", 10);
    t.Dir("d/proc");
    if (::mount("proc", t.Path("d/proc").c_str(), "proc", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount proc here: " << std::strerror(errno);
    // The mount is taken off right after the scan and before the first ASSERT, so a failure cannot
    // leave it inside the tree that is to be removed.
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    ::umount2(t.Path("d/proc").c_str(), MNT_DETACH);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].Size, 10);
}

TEST(ScanThread, BindMountLoopIsNotEnteredAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    TempTree t;
    t.File("d/f", 10);
    t.File("d/e/g", 5);
    t.Dir("d/e/loop");
    if (::mount(t.Path("d").c_str(), t.Path("d/e/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind mount here: " << std::strerror(errno);
    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    std::int64_t size = 0;
    std::int64_t disk = 0;
    // The static walk has its own run over the same loop, so it is called while the mount is still
    // in place.
    TScan::GetFolderSize(t.Path("d/"), size, disk, 0);
    ::umount2(t.Path("d/e/loop").c_str(), MNT_DETACH);
    ASSERT_EQ(r.items.size(), 1u);
    // 10 + 5. Going through the loop once more would count both files again and give 30 or more.
    EXPECT_EQ(r.items[0].Size, 15);
    EXPECT_EQ(size, 15);
}

TEST(GetFolderSize, AddsToTheAccumulatorsWithoutResettingThem)
{
    TempTree t;
    t.File("x/a", 10);
    t.File("x/y/b", 32);
    t.Symlink("/", "x/root"); // counted as a link, never entered
    std::int64_t size = 1000;
    std::int64_t disk = 7;
    TScan::GetFolderSize(t.Path("x/"), size, disk, 0);
    const auto want = TreeSizes(t.Path("x"));
    EXPECT_EQ(size, 1000 + want.first);
    EXPECT_EQ(disk, 7 + want.second);
    // The files hold 10 + 32 bytes, and the link to "/" adds its one character. The size above
    // therefore ends at 1043.
    EXPECT_EQ(want.first, 42 + 1);
}

TEST(GetFolderSize, UnopenableFolderLeavesTheAccumulatorsAlone)
{
    TempTree t;
    t.File("file", 5);
    std::int64_t size = 3;
    std::int64_t disk = 4;
    TScan::GetFolderSize(t.Path("missing/"), size, disk, 0);
    // The trailing "/" asks for a folder where there is a file, so the open fails just as it does
    // for a missing name or an empty one.
    TScan::GetFolderSize(t.Path("file/"), size, disk, 0);
    TScan::GetFolderSize("", size, disk, 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(disk, 4);
}

TEST(GetFolderSize, DeepTreeBeyondPathLimitIsMeasured)
{
    TempTree t;
    // 600 levels of 10-character names: beyond PATH_MAX, and more
    // folders than one walker keeps open.
    int fd = ::open(t.Root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::int64_t expected = 0;
    for (int level = 0; level < 600; ++level) {
        ASSERT_EQ(::mkdirat(fd, "level-0000", 0755), 0);
        if (level % 100 == 0) {
            const int f = ::openat(fd, "file", O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(f, 0);
            ASSERT_EQ(::write(f, "12345", 5), 5);
            ::close(f);
            expected += 5;
        }
        const int next = ::openat(fd, "level-0000", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int f = ::openat(fd, "bottom", O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::write(f, "abc", 3), 3);
    ::close(f);
    ::close(fd);
    expected += 3;

    std::int64_t size = 0;
    std::int64_t disk = 0;
    TScan::GetFolderSize(t.Folder(), size, disk, 0);
    EXPECT_EQ(size, expected);

    auto sink = std::make_shared<RecordingSink>();
    const ScanResult r = RunScan(t.Folder(), sink);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.totalSize, expected);
}

TEST(ScanThread, FewFileDescriptorsStillGiveExactTotals)
{
    TempTree t;
    // Two deep chains of folders, a file on every level, measured side by side.
    std::int64_t expected = 0;
    for (const char* top : {"a", "b"}) {
        std::string rel = top;
        for (int level = 0; level < 40; ++level) {
            t.File(rel + "/f", static_cast<std::size_t>(level + 1));
            // Levels add 1 to 40 bytes, so a chain holds 820 and both together 1640. Every level
            // has its own size, so a folder left out always shows in the total.
            expected += level + 1;
            rel += "/sub";
        }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for only `room` more descriptors (new ones take the lowest
        // free numbers): the walkers must make do with them instead of
        // leaving out the folders they cannot open.
        const auto limitTo = [](int room) {
            // Steps over numbers in use until `room` free ones have been passed. With 0 to 3 in
            // use and a room of 12 it passes 4 to 15 and stops at 16, the first number the limit
            // forbids.
            std::set<int> used;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
                used.insert(std::atoi(e.path().filename().c_str()));
            int fd = 0;
            for (int free = 0; free < room; ++fd)
                free += used.count(fd) == 0 ? 1 : 0;
            // The hard limit is lowered too and an ordinary user cannot raise it again; the second
            // call below only needs a smaller one.
            const rlimit limit{static_cast<rlim_t>(fd), static_cast<rlim_t>(fd)};
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        };
        if (!limitTo(12))
            ::_exit(3);
        auto sink = std::make_shared<RecordingSink>();
        const ScanResult r = RunScan(t.Folder(), sink);
        if (r.totalSize != expected || r.items.size() != 2)
            ::_exit(1);
        // One walker with a few descriptors only, whatever share it assumes.
        if (!limitTo(5))
            ::_exit(3);
        std::int64_t size = 0;
        std::int64_t disk = 0;
        // Both chains lie below one walker here, 40 levels deep, with far fewer descriptors than
        // levels.
        TScan::GetFolderSize(t.Folder(), size, disk, 0);
        ::_exit(size == expected ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the scan, 2: GetFolderSize lost folders; 3: no limit set";
}

TEST(ScanThread, ListedChildrenTellsHowManyRowsMayComeOnceTheFolderIsListed)
{
    TempTree t;
    t.File("a/inner", 10);
    t.File("b", 20);
    t.File("c", 30);
    auto sink = std::make_shared<RecordingSink>();
    auto scan = TScan::Create(t.Folder(), sink);
    EXPECT_EQ(scan->ListedChildren(), -1);
    std::int64_t atEnd = -2;
    std::weak_ptr<TScan> weak = scan;
    scan->SetOnTerminate([&atEnd, weak] {
        if (auto s = weak.lock())
            atEnd = s->ListedChildren();
    });
    scan->Resume();
    scan->WaitFor();
    EXPECT_EQ(atEnd, 3);
    EXPECT_EQ(sink->Items().size(), 3u);
}
