// The window's "&ESTIMATE" entry: where it shows, its result dialog, its
// cancel, and that the window goes on while the worker runs. Driven through
// the real window, offscreen; the estimate itself needs a btrfs loop mount
// (root).
#include "app/EstimateCommand.h"
#include "app/EstimateDialog.h"
#include "app/MainForm.h"
#include "estimate/EstimateData.h"
#include "scan/ScanThread.h"
#include "support/MenuDriver.h"
#include "support/ScanWait.h"
#include "support/LoopMount.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace densora::test;

using densora::test::WaitForScanEnd;

namespace {

QApplication& App()
{
    return TestApplication();
}

// Replaces the selection rather than adding to it. A name that matches no row is passed over
// silently, so a misspelt name shows up only in later checks.
void SelectRows(TMainForm& form, const std::vector<std::string>& names)
{
    TListViewEx* list = form.List();
    list->ClearSelection();
    for (int i = 0; i < list->ItemCount(); ++i)
        for (const std::string& n : names)
            if (TMainForm::RowName(list->Item(i)) == n)
                list->SetSelected(list->Item(i), true);
}

TEST(EstimateEntry, FollowsDecompressWithItsHint)
{
    App();
    TempTree tree("estimate");
    TMainForm form(tree.Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    const QList<QAction*> entries = form.PopupMenu()->actions();
    ASSERT_GE(entries.size(), 3);
    const qsizetype at = entries.indexOf(form.DecompressMenuItem);
    // indexOf gives -1 for a missing entry; without this check, at + 1 would be 0 and the first
    // entry would be compared instead.
    ASSERT_GE(at, 0);
    ASSERT_LT(at + 1, entries.size());
    EXPECT_EQ(entries[at + 1], form.EstimateMenuItem);
    EXPECT_EQ(form.EstimateMenuItem->text(), "&ESTIMATE");
    EXPECT_EQ(form.EstimateMenuItem->statusTip(), "Estimate the saving of compressing the selected items");
    // /tmp compresses nothing (tmpfs, ext4 or an overlay): the entry is hidden.
    EXPECT_FALSE(form.EstimateMenuItem->isVisible());
}

// The mount belongs to the fixture while each form is local to a test body, so the window is gone
// before the file system under it is released. A skip or a failed assertion in SetUp keeps the
// body from running.
class EstimateOnBtrfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        mount_ = std::make_unique<LoopMount>(LoopFs::Btrfs, 300);
        if (!mount_->Ok())
            GTEST_SKIP() << mount_->SkipReason();
        ASSERT_EQ(::mkdir(mount_->Path("docs").c_str(), 0755), 0);
        ASSERT_TRUE(WriteAt(mount_->Path("docs/a.txt"), TextBytes(700 * 1024)));
        ASSERT_TRUE(WriteAt(mount_->Path("noise.bin"), RandomBytes(300 * 1024)));
        ASSERT_TRUE(WriteAt(mount_->Path("other.txt"), TextBytes(50 * 1024)));
        mount_->Sync();
    }
    void TearDown() override { EXPECT_TRUE(WaitForScanEnd()); }

    std::unique_ptr<LoopMount> mount_;
};

TEST_F(EstimateOnBtrfs, SelectedRowsGiveADialogWithTheAlgorithmThatCanBeCopied)
{
    TMainForm form(mount_->Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_TRUE(form.EstimateMenuItem->isVisible());
    SelectRows(form, {"docs", "noise.bin"});
    QSignalSpy finished(form.Estimate(), &TEstimateCommand::Finished);

    form.EstimateMenuItem->trigger();
    // The entry returns at once: the worker's end can only arrive through the event loop.
    EXPECT_TRUE(form.Estimate()->Running());
    EXPECT_EQ(form.Estimate()->ResultDialog(), nullptr);
    ASSERT_NE(form.Estimate()->Progress(), nullptr);
    EXPECT_TRUE(form.Estimate()->Progress()->isVisible());

    // wait() counts only a signal that arrives while it is waiting, so it relies on Finished not
    // having been emitted during trigger().
    ASSERT_TRUE(finished.wait(30000));
    TEstimateDialog* dialog = form.Estimate()->ResultDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Estimated saving - zstd level 3");
    const QString text = dialog->TextView()->toPlainText();
    EXPECT_TRUE(text.contains("Estimate: zstd level 3 on btrfs")) << text.toStdString();
    // The line break before the name and the space after it tie the match to the start of a line,
    // so "docs" inside a path does not count.
    EXPECT_TRUE(text.contains("\ndocs ")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nnoise.bin ")) << text.toStdString();
    EXPECT_FALSE(text.contains("other.txt")) << "only the selected rows";
    EXPECT_TRUE(dialog->TextView()->isReadOnly());
    EXPECT_TRUE(dialog->TextView()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(form.StatusPanel()->text().startsWith("Estimated: ")) << form.StatusPanel()->text().toStdString();

    auto* copy = dialog->findChild<QPushButton*>("CopyButton");
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    if (const char* shot = std::getenv("DENSORA_SCREENSHOT_DIR"))
        dialog->grab().save(QString::fromUtf8(shot) + "/estimate-dialog.png");
    dialog->close();
}

// Chosen in the real context menu, as the user reaches it, the entry starts
// one estimate (its copy there used to do nothing).
TEST_F(EstimateOnBtrfs, ChosenInTheContextMenuItStartsOneEstimate)
{
    TMainForm form(mount_->Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    SelectRows(form, {"docs"});
    QSignalSpy finished(form.Estimate(), &TEstimateCommand::Finished);
    MenuDriver driver;
    driver.Choose({QStringLiteral("&ESTIMATE")});
    TListViewEx* list = form.List();
    const QPoint at = list->visualRect(list->model()->index(list->Selected()->Index(), 0)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    ASSERT_TRUE(driver.Chosen()) << driver.Shown().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(form.Estimate()->Running());
    ASSERT_TRUE(finished.wait(30000));
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1);
    TEstimateDialog* dialog = form.Estimate()->ResultDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->TextView()->toPlainText().contains("\ndocs "))
        << dialog->TextView()->toPlainText().toStdString();
    dialog->close();
}

TEST_F(EstimateOnBtrfs, CancelStopsTheWorkerAndShowsNoResult)
{
    // Enough data that the worker is still reading when the cancel arrives.
    ASSERT_TRUE(WriteAt(mount_->Path("big.txt"), TextBytes(96 * 1024 * 1024, 3)));
    // The fixture synced before big.txt existed, so the new file needs a sync of its own.
    mount_->Sync();
    TMainForm form(mount_->Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    SelectRows(form, {"big.txt"});
    QSignalSpy finished(form.Estimate(), &TEstimateCommand::Finished);
    form.EstimateMenuItem->trigger();
    QProgressDialog* progress = form.Estimate()->Progress();
    ASSERT_NE(progress, nullptr);
    // Found by type alone: a second push button in the progress dialog could make this click the
    // wrong one.
    auto* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(finished.at(0).at(0).toString(), "Estimate cancelled");
    EXPECT_EQ(form.Estimate()->ResultDialog(), nullptr);
    EXPECT_FALSE(form.Estimate()->Running());
    EXPECT_EQ(form.StatusPanel()->text(), "Estimate cancelled");
    // A second estimate may start at once.
    EXPECT_TRUE(form.Estimate()->Start(form.Folder(), {"other.txt"}));
    // The same spy serves again: the cancelled run's signal is already recorded and cannot satisfy
    // this wait, which needs a second one.
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_NE(form.Estimate()->ResultDialog(), nullptr);
    form.Estimate()->ResultDialog()->close();
}

} // namespace
