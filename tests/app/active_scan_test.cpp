// ActiveScan belongs to the window's side: the worker clears it when it has
// finished, through the hook SetActiveScan gives it, and only if it still
// names that worker.
#include "app/ActiveScan.h"
#include "scan/FixtureTree.h"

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
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process limit of one leaves no room for the worker's thread; root
        // is not held to it, so become an ordinary user first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const rlimit limit{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(3);
        auto scan = TScan::Create(t.Folder(), std::make_shared<RecordingSink>());
        SetActiveScan(scan);
        bool threw = false;
        try {
            scan->Resume();
        } catch (const std::system_error&) {
            threw = true;
        }
        if (!threw)
            ::_exit(4);
        ::_exit(ActiveScan() == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "the process limit did not stop the thread here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: ActiveScan still names the worker; 3: no limit set";
}
