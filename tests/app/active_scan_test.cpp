// ActiveScan belongs to the window's side: the worker clears it when it has
// finished, through the hook SetActiveScan gives it, and only if it still
// names that worker.
#include "app/ActiveScan.h"
#include "scan/FixtureTree.h"
#include "support/ResumeWithoutThreads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

using namespace densora::test;

TEST(ActiveScan, TerminationEventRunsWhileActiveThenItIsCleared)
{
    TempTree t;
    t.File("x", 3);
    auto sink = std::make_shared<RecordingSink>();
    auto scan = TScan::Create(t.Folder(), sink);
    std::weak_ptr<TScan> weak = scan;
    bool activeAtTermination = false;
    scan->SetOnTerminate([&] { activeAtTermination = ActiveScan() == weak.lock(); });
    SetActiveScan(scan);
    scan->Resume();
    scan->WaitFor();
    scan.reset();
    EXPECT_TRUE(activeAtTermination);
    EXPECT_EQ(ActiveScan(), nullptr);
    // Nobody holds the worker any more: ActiveScan let go of it too.
    EXPECT_TRUE(weak.expired());
}

TEST(ActiveScan, IsLeftAloneWhenItNamesAnotherWorker)
{
    TempTree t;
    auto sink = std::make_shared<RecordingSink>();
    auto scan = TScan::Create(t.Folder(), sink);
    auto other = TScan::Create(t.Folder(), sink); // never started
    SetActiveScan(scan);
    SetActiveScan(other); // as a restart does: the old worker runs out on its own
    scan->Resume();
    scan->WaitFor();
    EXPECT_EQ(ActiveScan(), other);
    SetActiveScan(nullptr);
    EXPECT_EQ(ActiveScan(), nullptr);
}

TEST(ActiveScan, AWorkerThatHasFinishedAlreadyIsNotKept)
{
    TempTree t;
    auto scan = TScan::Create(t.Folder(), std::make_shared<RecordingSink>());
    scan->Resume();
    scan->WaitFor();
    SetActiveScan(scan);
    EXPECT_EQ(ActiveScan(), nullptr);
}

TEST(ActiveScan, WorkerWhoseThreadCannotStartIsNoLongerActive)
{
    TempTree t;
    const auto outcome = densora::test::ResumeWithoutThreads(
        [&] {
            auto scan = TScan::Create(t.Folder(), std::make_shared<RecordingSink>());
            SetActiveScan(scan);
            return scan;
        },
        [] { return ActiveScan() == nullptr; });
    if (outcome == densora::test::ResumeOutcome::ThreadStarted)
        GTEST_SKIP() << "the process limit did not stop the thread here";
    EXPECT_EQ(outcome, densora::test::ResumeOutcome::CheckHeld) << "ActiveScan still names the worker, or no limit set";
}
