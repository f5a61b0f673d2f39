// Filling the window from a large folder: records become rows as they arrive
// and go into the list slice by slice between the window's other events, all
// of them in order, and a new scan drops what an old one left waiting.
#include "app/MainForm.h"
#include "app/ScanHandoff.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

using densora::test::WaitForScanEnd;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

std::unique_ptr<TNewItemData> Record(std::string name, std::int64_t size, std::int64_t onDisk)
{
    return std::make_unique<TNewItemData>(std::move(name), size, onDisk, -1, false, false);
}

TNewItemBatch Batch(int from, int count, std::mt19937& rng)
{
    TNewItemBatch items;
    for (int i = from; i < from + count; ++i) {
        const auto size = static_cast<std::int64_t>(rng() % 900) * (std::int64_t(1) << (10 * (1 + rng() % 3)));
        items.push_back(Record("f" + std::to_string(i), size, size / 2));
    }
    return items;
}

// Serves the window's events until no received record waits any more.
bool WaitForRows(const TMainForm& form)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (form.RowsPending()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void ExpectInWindowOrder(TListViewEx* list)
{
    for (int i = 1; i < list->ItemCount(); ++i) {
        int compare = 0;
        ListCompare(list, list->Item(i - 1), list->Item(i), list->SortColumn(), compare);
        ASSERT_GE(compare, 0) << "row " << i;
    }
}

class MainFormFillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_EQ(ActiveScan(), nullptr);
        form = std::make_unique<TMainForm>(std::string());
        form->OpenUrl = [](const QUrl&) {};
        form->show();
    }
    void TearDown() override { EXPECT_TRUE(WaitForScanEnd()); }

    std::unique_ptr<TMainForm> form;
};

TEST_F(MainFormFillTest, ALargeBatchGoesInBySlicesWithTheWindowsEventsServedBetween)
{
    std::mt19937 rng(5);
    form->AddItems(Batch(0, 30000, rng)); // a small list takes it at once
    TListViewEx* list = form->List();
    ASSERT_EQ(list->ItemCount(), 30000);
    form->AddItems(Batch(30000, 60000, rng));
    EXPECT_TRUE(form->RowsPending());

    // A timer of the window's stands for its paints and menus: it must get
    // its turn while the rows go in, and see the list part-filled.
    std::set<int> seen;
    QTimer other;
    other.setInterval(0);
    QObject::connect(&other, &QTimer::timeout, [&] { seen.insert(list->ItemCount()); });
    other.start();
    ASSERT_TRUE(WaitForRows(*form));
    other.stop();

    ASSERT_EQ(list->ItemCount(), 90000);
    const auto partFilled = std::count_if(seen.begin(), seen.end(), [](int n) { return n > 30000 && n < 90000; });
    EXPECT_GE(partFilled, 1);
    ExpectInWindowOrder(list);
    for (int i = 0; i < list->ItemCount(); ++i)
        ASSERT_EQ(list->Item(i)->Index(), i);
}

TEST_F(MainFormFillTest, ANewScanDropsTheRowsTheOldOneLeftWaiting)
{
    std::mt19937 rng(9);
    form->AddItems(Batch(0, 25000, rng));
    form->AddItems(Batch(25000, 40000, rng));
    ASSERT_TRUE(form->RowsPending());
    densora::test::TempTree dir("fill");
    dir.File("only.txt", 100);
    form->StartScan(dir.Root());
    EXPECT_FALSE(form->RowsPending());
    ASSERT_TRUE(WaitForScanEnd());
    ASSERT_TRUE(WaitForRows(*form));
    ASSERT_EQ(form->List()->ItemCount(), 1);
    EXPECT_EQ(form->List()->Item(0)->Caption(), QStringLiteral("only.txt"));
}

// While many rows wait for the list, the worker's next batch is still taken
// at once: its records become rows (as small as they are in the list) and
// are freed, so the worker goes on walking instead of waiting for the list.
// The rows go in later, none lost and all in order.
TEST_F(MainFormFillTest, AWorkerIsNotHeldWhileManyRowsWaitForTheList)
{
    std::mt19937 rng(13);
    form->AddItems(Batch(0, 30000, rng));
    form->AddItems(Batch(30000, 80000, rng));
    ASSERT_TRUE(form->RowsPending());
    std::atomic<bool> handed{false};
    std::thread worker([&] {
        form->Sink().SendItems(Batch(110000, 1000, rng));
        handed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (form->Sink().PendingCount() == 0 && !handed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only the hand-off's own event is served here, no slice of rows.
    QCoreApplication::sendPostedEvents(form.get(), WM_NEWITEM);
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!handed && std::chrono::steady_clock::now() < soon)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(handed.load());
    EXPECT_EQ(form->Sink().PendingCount(), 0u);
    EXPECT_TRUE(form->RowsPending());

    const bool drained = WaitForRows(*form);
    worker.join();
    ASSERT_TRUE(drained);
    ASSERT_EQ(form->List()->ItemCount(), 111000);
    ExpectInWindowOrder(form->List());
}

// A real folder large enough for the sliced path: when the worker ends, the
// rows still waiting go in after it, none lost and all in order.
TEST_F(MainFormFillTest, EveryFileOfALargeFolderArrivesInOrderAfterTheWorkerEnds)
{
    densora::test::TempTree dir("fill");
    constexpr int kFiles = 24000;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = dir.Path("n" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        // A few sizes, so the order matters; holes cost no disk.
        ASSERT_EQ(::ftruncate(fd, (i % 7) * 3000), 0);
        ASSERT_EQ(::close(fd), 0);
    }
    form->StartScan(dir.Root());
    ASSERT_TRUE(WaitForScanEnd());
    ASSERT_TRUE(WaitForRows(*form));
    TListViewEx* list = form->List();
    ASSERT_EQ(list->ItemCount(), kFiles);
    ExpectInWindowOrder(list);
    std::set<std::string> names;
    for (int i = 0; i < list->ItemCount(); ++i)
        names.insert(TMainForm::RowName(list->Item(i)));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(names.count("n23999"), 1u);
}

} // namespace
