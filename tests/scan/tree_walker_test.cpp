#include "scan/TreeWalker.h"
#include "scan/FixtureTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

using namespace densora::test;
using densora::scan::FolderId;
using densora::scan::TreeSums;
using densora::scan::TreeWalker;
using densora::scan::WalkOptions;

namespace {

// A branching tree five levels deep with files at every level.
void BuildBranchingTree(const TempTree& t, const std::string& rel, int depth, int& counter)
{
    for (int f = 0; f < 2; ++f)
        t.File(rel + "/file" + std::to_string(f), static_cast<std::size_t>(++counter * 7));
    if (depth == 0)
        return;
    for (int c = 0; c < 3; ++c)
        BuildBranchingTree(t, rel + "/sub" + std::to_string(c), depth - 1, counter);
}

} // namespace

TEST(TreeWalker, SumsAreExactWhateverFolderBudget)
{
    TempTree t;
    int counter = 0;
    BuildBranchingTree(t, "root", 5, counter);
    const auto want = TreeSizes(t.Path("root"));
    // With a budget of 2 only the root and the current folder stay open: every
    // climb back reopens the parent.
    for (std::size_t budget : {2u, 3u, 5u, 64u}) {
        TreeWalker walker;
        WalkOptions options;
        options.maxOpenFolders = budget;
        walker.SetOptions(options);
        TreeSums sums;
        walker.Measure(AT_FDCWD, t.Path("root").c_str(), true, {}, sums);
        EXPECT_EQ(sums.size, want.first) << "budget " << budget;
        EXPECT_EQ(sums.onDisk, want.second) << "budget " << budget;
        // The same walker is reused: nothing of the last walk stays behind.
        TreeSums again;
        walker.Measure(AT_FDCWD, t.Path("root/sub1").c_str(), true, {}, again);
        EXPECT_EQ(again.size, TreeSizes(t.Path("root/sub1")).first);
    }
}

TEST(TreeWalker, AncestorGivenFromOutsideIsNotEntered)
{
    TempTree t;
    t.File("d/f", 10);
    struct stat st {};
    ASSERT_EQ(::stat(t.Path("d").c_str(), &st), 0);
    TreeWalker walker;
    TreeSums sums;
    walker.Measure(AT_FDCWD, t.Path("d").c_str(), true, {FolderId{st.st_dev, st.st_ino}}, sums);
    EXPECT_EQ(sums.size, 0);
}

TEST(TreeWalker, ProgressCountsFoldersAndBytes)
{
    TempTree t;
    t.File("a/x", 100);
    t.File("a/b/y", 20);
    t.Dir("a/c");
    TWalkProgress progress;
    TreeWalker walker;
    WalkOptions options;
    options.progress = &progress;
    walker.SetOptions(options);
    TreeSums sums;
    walker.Measure(AT_FDCWD, t.Path("a").c_str(), false, {}, sums);
    EXPECT_EQ(progress.Folders.load(), 3);
    EXPECT_EQ(progress.Size.load(), 120);
    EXPECT_EQ(progress.CompressedSize.load(), sums.onDisk);
}

TEST(TreeWalker, StopIsSeenInsideOneHugeFolder)
{
    // 20,000 one-byte files in one folder and a stop asked before the walk:
    // the listing gives up after a few thousand entries, not at its end.
    TempTree t;
    for (int i = 0; i < 20000; ++i)
        t.File("big/f" + std::to_string(i), 1);
    t.File("big/sub/g", 1000);
    for (const bool stop : {false, true}) {
        std::atomic<bool> abandon{stop};
        TreeWalker walker;
        WalkOptions options;
        options.abandon = &abandon;
        walker.SetOptions(options);
        TreeSums sums;
        walker.Measure(AT_FDCWD, t.Path("big").c_str(), false, {}, sums);
        if (stop)
            EXPECT_LE(sums.size, 4096);
        else
            EXPECT_EQ(sums.size, 20000 + 1000);
    }
}

TEST(TreeWalker, TopLinkIsFollowedOnlyWhenAsked)
{
    TempTree t;
    t.File("real/f", 10);
    t.Symlink("real", "link");
    TreeWalker walker;
    TreeSums followed;
    walker.Measure(AT_FDCWD, t.Path("link").c_str(), true, {}, followed);
    EXPECT_EQ(followed.size, 10);
    TreeSums notFollowed;
    walker.Measure(AT_FDCWD, t.Path("link").c_str(), false, {}, notFollowed);
    EXPECT_EQ(notFollowed.size, 0);
}

namespace {

// Writes down what a walk tells its visitor, as paths below the walk's root.
class Recorder final : public densora::scan::WalkVisitor {
public:
    Recorder(const TreeWalker& walker, std::string root) : walker_(walker), root_(std::move(root) + "/") {}
    bool EnterFolder(int, const char*, int) override
    {
        const std::string path = Relative(walker_.FolderPath());
        events.push_back("enter " + path);
        return path != "skipped/";
    }
    bool Entry(int, dev_t, const char* name, const struct stat& st) override
    {
        events.push_back("entry " + Relative(walker_.FolderPath()) + name + " " + std::to_string(st.st_size));
        return ++entries != stopAfter;
    }
    void Unreadable(const std::string& path, int, bool) override { events.push_back("unreadable " + path); }
    void StagingFolder(int, const char* name) override
    {
        events.push_back("staging " + Relative(walker_.FolderPath()) + name);
    }

    std::vector<std::string> events;
    int entries = 0;
    int stopAfter = -1;

private:
    std::string Relative(const std::string& path) const { return path.substr(root_.size()); }
    const TreeWalker& walker_;
    std::string root_;
};

} // namespace

TEST(TreeWalker, AVisitorMeetsEachFolderBeforeWhatIsInItAndOnlyWhatTheRulesLetIn)
{
    TempTree t;
    t.File("r/top", 1);
    t.File("r/a/one", 2);
    t.File("r/a/scratch.tmp", 3);
    t.File("r/skipped/hidden", 4);
    t.File("r/.densora-rewrite-4711-0000001f/copy", 5); // a rewrite's staging folder
    t.File("r/.densora-rewrite-notes/mine", 6);         // a user's folder of a like name
    std::atomic<std::int64_t> passedOver{0};
    const std::vector<std::string> exclude{"*.tmp"};
    WalkOptions options;
    options.exclude = &exclude;
    options.passedOver = &passedOver;
    TreeWalker walker;
    walker.SetOptions(options);
    Recorder seen(walker, t.Path("r"));
    ASSERT_TRUE(walker.Walk(AT_FDCWD, t.Path("r").c_str(), t.Path("r"), seen));
    EXPECT_FALSE(walker.CutShort());

    // Each folder is entered before its entries are told, and those after its
    // listing; what a visitor refuses to enter is not looked into.
    std::vector<std::string> events = seen.events;
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    const std::vector<std::string> want = {"enter ",
                                           "entry top 1",
                                           "enter a/",
                                           "entry a/one 2",
                                           "enter skipped/",
                                           "enter .densora-rewrite-notes/",
                                           "entry .densora-rewrite-notes/mine 6",
                                           "staging .densora-rewrite-4711-0000001f"};
    std::vector<std::string> sorted = events;
    std::vector<std::string> wanted = want;
    std::sort(sorted.begin(), sorted.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(sorted, wanted);
    EXPECT_LT(at("enter "), at("entry top 1"));
    EXPECT_LT(at("enter a/"), at("entry a/one 2"));
    // A staging folder is told before the files beside it, never entered.
    EXPECT_LT(at("staging .densora-rewrite-4711-0000001f"), at("entry top 1"));
    // The excluded file and the staging folder, each counted once.
    EXPECT_EQ(passedOver.load(), 2);

    // A visitor that asks to stop is obeyed at once, and the walk says it
    // was cut short.
    Recorder stopping(walker, t.Path("r"));
    stopping.stopAfter = 1;
    ASSERT_TRUE(walker.Walk(AT_FDCWD, t.Path("r").c_str(), t.Path("r"), stopping));
    EXPECT_TRUE(walker.CutShort());
    EXPECT_EQ(stopping.entries, 1);

    // A root that is not there: false, with errno, and nothing told.
    Recorder none(walker, t.Path("r"));
    EXPECT_FALSE(walker.Walk(AT_FDCWD, t.Path("gone").c_str(), t.Path("gone"), none));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(none.events.empty());
}
