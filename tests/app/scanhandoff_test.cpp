#include "app/IconTable.h"
#include "support/TestApplication.h"
#include "app/ScanHandoff.h"
#include "scan/FixtureTree.h"

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using densora::test::TempTree;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

TNewItemBatch Batch(std::initializer_list<const char*> names)
{
    TNewItemBatch out;
    for (const char* n : names)
        out.push_back(std::make_unique<TNewItemData>(n, 1, 1, -1, false, false));
    return out;
}

// A receiver that serves hand-offs from its event loop, as the window does.
class Receiver final : public QObject {
public:
    // Shared ownership, as the constructor of the sink gives it only a plain pointer to this
    // receiver.
    std::shared_ptr<TWindowSink> sink;
    std::vector<std::string> names;
    std::vector<bool> onMainThread;

    Receiver()
    {
        sink = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) {
            // Runs wherever the hand-off is served, so it notes whether that was the main thread,
            // once per batch.
            onMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            for (auto& item : items)
                names.push_back(item->Name);
        });
    }

protected:
    void customEvent(QEvent* e) override
    {
        if (e->type() == WM_NEWITEM || e->type() == WM_SYNCHRONIZE)
            sink->Serve(static_cast<THandoffEvent*>(e)->Handoff);
    }
};

// Polls without processing events, so posted hand-offs stay undelivered while it waits.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ScanHandoff, WorkerWaitsUntilTheEventLoopServedItsBatch)
{
    App();
    Receiver r;
    // Atomic because the main thread reads it while the worker is still running.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        r.sink->SendItems(Batch({"a", "b"}));
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return r.sink->PendingCount() == 1; }));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(r.names.empty());
    // Delivers only this receiver's batch events, without running a whole event loop. Without it
    // the join below would never return.
    QCoreApplication::sendPostedEvents(&r, WM_NEWITEM);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.onMainThread, std::vector<bool>{true});
    EXPECT_EQ(r.sink->PendingCount(), 0u);
}

TEST(ScanHandoff, ServePendingWorksWithoutTheEventLoopAndTheLateEventDoesNothing)
{
    App();
    Receiver r;
    bool ran = false;
    std::thread worker([&] {
        r.sink->SendItems(Batch({"x"}));
        r.sink->Synchronize([&] { ran = QThread::currentThread() == QCoreApplication::instance()->thread(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return r.sink->PendingCount() == 1; }));
    r.sink->ServePending();
    // The worker may hand over its call before the first ServePending has
    // finished looking; then that same pass has served it already.
    ASSERT_TRUE(WaitUntil([&] { return ran || r.sink->PendingCount() == 1; }));
    r.sink->ServePending();
    worker.join();
    EXPECT_TRUE(ran);
    // Type 0 stands for all event types. The events refer to hand-offs already served, so "x" must
    // not appear a second time.
    QCoreApplication::sendPostedEvents(&r, 0); // the two events arrive late
    EXPECT_EQ(r.names, std::vector<std::string>{"x"});
}

TEST(ScanHandoff, DetachReleasesAWaitingWorkerAndDropsWhatFollows)
{
    App();
    Receiver r;
    bool called = false;
    std::thread worker([&] {
        r.sink->SendItems(Batch({"waiting"}));
        r.sink->SendItems(Batch({"later"}));
        r.sink->Synchronize([&] { called = true; });
    });
    ASSERT_TRUE(WaitUntil([&] { return r.sink->PendingCount() == 1; }));
    // Only the first batch is pending here. The second batch and the call come after the detach
    // and must return at once, or the join would hang.
    r.sink->Detach();
    worker.join();
    QCoreApplication::sendPostedEvents(&r, 0);
    EXPECT_TRUE(r.names.empty());
    EXPECT_FALSE(called);
}

TEST(ScanHandoff, ManyBatchesFromAWorkerArriveInOrder)
{
    App();
    Receiver r;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            TNewItemBatch b;
            b.push_back(std::make_unique<TNewItemData>(std::to_string(i), 1, 1, -1, false, false));
            r.sink->SendItems(std::move(b));
        }
        done = true;
    });
    // Each send blocks until it is served, so the loop has to keep turning until the worker is
    // done. That also means one batch at a time, in order.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    ASSERT_EQ(r.names.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(r.names[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(IconTable, StableIndexesPerKindFromManyThreads)
{
    App();
    auto table = std::make_shared<TIconTable>();
    const std::int32_t folder = table->IconIndexOf("/x/sub", true);
    EXPECT_EQ(table->IconNameOf(folder), "folder");
    const std::int32_t text1 = table->IconIndexOf("/x/a.txt", false);
    // The index belongs to the kind of file and not to the path, so two text files share one.
    const std::int32_t text2 = table->IconIndexOf("/y/b.txt", false);
    const std::int32_t image = table->IconIndexOf("/x/c.png", false);
    EXPECT_EQ(text1, text2);
    EXPECT_NE(text1, image);
    EXPECT_NE(folder, image);
    EXPECT_EQ(table->IconNameOf(image), "image-x-generic");

    std::vector<std::thread> threads;
    // Sized in advance and written by each thread only in its own inner vector, so the results
    // need no lock.
    std::vector<std::vector<std::int32_t>> seen(4);
    const std::vector<std::string> names = {"p.png", "d.pdf", "s.cpp", "m.mp3", "z.zip", "n", "h.html"};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
                for (const auto& n : names)
                    seen[static_cast<std::size_t>(t)].push_back(table->IconIndexOf("/d/" + n, false));
        });
    for (auto& t : threads)
        t.join();
    // Whichever thread asked first for a kind, all four must have received the same indexes in the
    // same order.
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[static_cast<std::size_t>(t)], seen[0]);
    EXPECT_EQ(table->IconIndexOf("/e/p.png", false), image);
    EXPECT_FALSE(table->Icon(folder).isNull());
    EXPECT_FALSE(table->Icon(image).isNull());
    EXPECT_TRUE(table->Icon(-1).isNull());
}

} // namespace

namespace {

// A window side that fails to take some batches and end-of-scan calls, as
// one out of memory would.
class FailingReceiver final : public QObject {
public:
    std::shared_ptr<TWindowSink> sink;
    std::vector<std::string> names;

    FailingReceiver()
    {
        sink = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) {
            for (auto& item : items)
                if (item->Name.rfind("bad", 0) == 0)
                    throw std::bad_alloc();
            for (auto& item : items)
                names.push_back(item->Name);
        });
    }

protected:
    void customEvent(QEvent* e) override
    {
        if (e->type() == WM_NEWITEM || e->type() == WM_SYNCHRONIZE)
            sink->Serve(static_cast<THandoffEvent*>(e)->Handoff);
    }
};

} // namespace

TEST(ScanHandoff, WhatTheWindowFailsToTakeReachesTheWorkerAndTheScanCountsTheRows)
{
    App();
    FailingReceiver r;
    std::atomic<bool> done{false};
    bool batchThrew = false;
    bool goodThrew = false;
    std::string callFailure;
    std::thread worker([&] {
        try {
            r.sink->SendItems(Batch({"bad-1", "bad-2"}));
        } catch (const std::bad_alloc&) {
            batchThrew = true;
        }
        try {
            r.sink->SendItems(Batch({"good"}));
        } catch (...) {
            goodThrew = true;
        }
        try {
            r.sink->Synchronize([] { throw std::runtime_error("the end could not be shown"); });
        } catch (const std::runtime_error& e) {
            callFailure = e.what();
        }
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    EXPECT_TRUE(batchThrew);
    EXPECT_FALSE(goodThrew);
    EXPECT_EQ(r.names, std::vector<std::string>{"good"});
    EXPECT_EQ(callFailure, "the end could not be shown");

    // A scan whose rows the window cannot take: the totals have them, and
    // the rows not shown are counted for the status line.
    TempTree t;
    t.File("bad-a", 100);
    t.File("bad-b", 200);
    t.File("bad-c/inner", 300);
    FailingReceiver w;
    auto scan = TScan::Create(t.Folder(), w.sink);
    scan->Resume();
    while (!scan->Finished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    scan->WaitFor();
    EXPECT_TRUE(w.names.empty());
    EXPECT_EQ(scan->TotalSize(), 600);
    EXPECT_EQ(scan->Gaps().UnshownRows.load(), 3);
}
