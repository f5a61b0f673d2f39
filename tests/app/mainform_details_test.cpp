// Details of the main window a user meets on the first walk through it: the
// figures fit their columns at the desktop's font, small files tell their
// bytes, a long status note is cut and told whole, F1 opens the help through
// the desktop's launcher, and Ctrl+P prints.
#include "app/MainForm.h"
#include "listview/BarDelegate.h"
#include "listview/ListViewActions.h"
#include "report/RowBuilder.h"
#include "shell/DesktopActions.h"
#include "shell/DesktopLauncher.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPrintDialog>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

struct RecordingLauncher final : densora::shell::DesktopLauncher {
    std::vector<std::string> opened;
    std::string refusal;
    bool OpenDefault(const std::string& uri, std::string& why) override
    {
        opened.push_back(uri);
        why = refusal;
        return refusal.empty();
    }
    bool LaunchApp(const std::string&, const std::vector<std::string>&, std::string&) override { return true; }
    bool StartProcess(const std::string&, const std::vector<std::string>&, std::string&) override { return true; }
};

std::unique_ptr<TNewItemData> Record(std::string name, std::int64_t size, std::int64_t onDisk)
{
    return std::make_unique<TNewItemData>(std::move(name), size, onDisk, -1, false, false);
}

// The tooltip the widget shows when the mouse rests at pos.
QString TipAt(QWidget* widget, const QPoint& pos)
{
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    QApplication::sendEvent(widget, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

class MainFormDetailsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        form = std::make_unique<TMainForm>(std::string());
        launcher = std::make_shared<RecordingLauncher>();
        form->Launcher = launcher;
        form->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override { EXPECT_TRUE(densora::test::WaitForScanEnd()); }

    int RowOf(const QString& caption) const
    {
        for (int i = 0; i < form->List()->ItemCount(); ++i)
            if (form->List()->Item(i)->Caption() == caption)
                return form->List()->Item(i)->Index();
        return -1;
    }
    QMessageBox* Notice() const { return form->findChild<QMessageBox*>(QStringLiteral("NoticeBox")); }

    std::unique_ptr<TMainForm> form;
    std::shared_ptr<RecordingLauncher> launcher;
};

// Figures the columns must show whole at the desktop's font.
struct FitCase {
    const char* name;
    std::int64_t size;
    std::int64_t onDisk;
    int column;
    const char* text;
};

class FigureFitTable : public MainFormDetailsTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FigureFitTable, TheWidestFigureIsNotCut)
{
    const FitCase& c = GetParam();
    form->AddItem(Record("row", c.size, c.onDisk));
    TListViewEx* list = form->List();
    ASSERT_EQ(list->Item(0)->Text(c.column), QString::fromLatin1(c.text));
    // What the view itself says the column needs for its rows.
    const int needed = list->sizeHintForIndex(list->model()->index(0, c.column)).width();
    EXPECT_GE(list->columnWidth(c.column), needed) << c.text << " needs " << needed << " pixels";
}

INSTANTIATE_TEST_SUITE_P(Figures, FigureFitTable,
                         ::testing::Values(FitCase{"NegativeSaving", 1000 * 1024, 2550 * 1024, 3, "-155 %"},
                                           FitCase{"WholeSaving", 1000 * 1024, 0, 3, "100 %"},
                                           FitCase{"SmallFolderOnItsBlock", 10, 4096, 3, "-40860 %"},
                                           FitCase{"LargeSize", std::int64_t{1023} * 1024 * 1024 - 1, 0, 1, "1022 MB"}),
                         [](const ::testing::TestParamInfo<FitCase>& param) { return std::string(param.param.name); });

TEST_F(MainFormDetailsTest, SmallFilesGiveTheirBytesInTheTooltip)
{
    form->AddItem(Record("tiny.txt", 8, 4096));
    form->AddItem(Record("big.bin", 300000, 300000));
    TListViewEx* list = form->List();
    QCoreApplication::processEvents();
    const auto tip = [&](const QString& caption, int column) {
        const QRect cell = list->visualRect(list->model()->index(RowOf(caption), column));
        return TipAt(list->viewport(), cell.center());
    };
    EXPECT_EQ(list->Item(RowOf(QStringLiteral("tiny.txt")))->Text(1), QStringLiteral("0 KB"));
    const QString tiny = tip(QStringLiteral("tiny.txt"), 1);
    EXPECT_TRUE(tiny.contains(QStringLiteral("8 bytes"))) << tiny.toStdString();
    EXPECT_TRUE(tiny.contains(QStringLiteral(" bytes on disk"))) << tiny.toStdString();
    EXPECT_TRUE(tip(QStringLiteral("tiny.txt"), 3).endsWith(tiny));
    EXPECT_TRUE(list->model()->index(RowOf(QStringLiteral("big.bin")), 1).data(Qt::ToolTipRole).toString().isEmpty());
}

TEST_F(MainFormDetailsTest, ALongStatusNoteIsCutAndToldWholeInTheTooltip)
{
    const int width = form->width();
    QLabel* panel = form->StatusPanel();
    const QString note =
        QString::fromStdString(densora::report::FileSystemLine("btrfs", true, densora::report::kEstimatesNote) +
                               "    " + densora::report::UnreadableFoldersText(3));
    panel->setText(note);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->width(), width) << "the note widened the window";
    EXPECT_LE(panel->geometry().right(), form->statusBar()->width());
    ASSERT_GT(panel->fontMetrics().horizontalAdvance(note), panel->width()) << "the note fits: nothing to show";
    const QString tip = TipAt(panel, QPoint(5, panel->height() / 2));
    EXPECT_TRUE(tip.startsWith(note)) << tip.toStdString();
    EXPECT_EQ(panel->text(), note);
}

struct HelpCase {
    const char* name;
    bool fileThere;
    const char* refusal;
    bool expectOpened;
    const char* expectNotice; // "" none
};

class HelpTable : public MainFormDetailsTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpTable, F1OpensTheHelpThroughTheDesktopOrSaysWhyNot)
{
    const HelpCase& c = GetParam();
    densora::test::TempTree dir("help");
    if (c.fileThere)
        dir.File("Densora.html", 100);
    form->SetHelpFileCandidates({QString::fromStdString(dir.Path("Densora.html"))});
    launcher->refusal = c.refusal;
    form->List()->setFocus();
    QTest::keyClick(form->List(), Qt::Key_F1);
    QCoreApplication::processEvents();
    if (c.fileThere) {
        ASSERT_EQ(launcher->opened.size(), 1u);
        EXPECT_EQ(launcher->opened.front(), densora::shell::FileUri(dir.Path("Densora.html")));
    } else {
        EXPECT_TRUE(launcher->opened.empty());
    }
    QMessageBox* box = Notice();
    if (*c.expectNotice == '\0') {
        EXPECT_EQ(box, nullptr) << box->text().toStdString();
        return;
    }
    ASSERT_NE(box, nullptr) << "nothing said";
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains(QString::fromUtf8(c.expectNotice))) << box->text().toStdString();
    box->close();
}

INSTANTIATE_TEST_SUITE_P(Cases, HelpTable,
                         ::testing::Values(HelpCase{"Opens", true, "", true, ""},
                                           HelpCase{"NoProgramForIt", true, "no application registered for text/html",
                                                    true, "no application registered for text/html"},
                                           HelpCase{"NoHelpFile", false, "", false, "was not found"}),
                         [](const ::testing::TestParamInfo<HelpCase>& param) { return std::string(param.param.name); });

TEST_F(MainFormDetailsTest, CtrlPShowsThePrintDialog)
{
    form->AddItem(Record("row.bin", 1000, 1000));
    auto* print = qobject_cast<TListViewPrint*>(form->ListViewPrint);
    ASSERT_NE(print, nullptr);
    int before = 0;
    print->OnBeforePrint = [&before](QObject*) { ++before; };
    bool dialogSeen = false;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
            dialogSeen = true;
            dialog->reject();
        }
    });
    closer.start();
    form->List()->setFocus();
    QTest::keyClick(form->List(), Qt::Key_P, Qt::ControlModifier);
    for (int i = 0; i < 200 && !dialogSeen; ++i)
        QTest::qWait(10);
    closer.stop();
    EXPECT_EQ(before, 1);
    EXPECT_TRUE(dialogSeen);
    // The caption keeps the key as text; no shortcut of its own doubles it.
    EXPECT_EQ(form->ListViewPrint->text(), QStringLiteral("&Print List         Ctrl+P"));
    EXPECT_TRUE(form->ListViewPrint->shortcut().isEmpty());
}

TEST_F(MainFormDetailsTest, TheRatioCellShowsItsSavingAsAThinBar)
{
    form->AddItem(Record("half.bin", 100000, 50000));
    form->AddItem(Record("most.bin", 100000, 10000));
    form->AddItem(Record("none.bin", 100000, 100000));
    form->AddItem(Record("worse.bin", 100000, 150000));
    TListViewEx* list = form->List();
    list->ClearSelection();
    QCoreApplication::processEvents();
    const QImage shot = list->viewport()->grab().toImage();
    const auto barPixels = [&](const char* caption) {
        const QRect cell = list->visualRect(list->model()->index(RowOf(QString::fromLatin1(caption)), 3));
        const QColor bar = TBarDelegate::BarColour();
        int count = 0;
        // The cell's last pixel lines, where the bar lies.
        const int y = cell.bottom() - 1;
        for (int x = cell.left(); x <= cell.right(); ++x)
            count += QColor(shot.pixel(x * shot.width() / list->viewport()->width(),
                                       y * shot.height() / list->viewport()->height())) == bar;
        return count;
    };
    const int half = barPixels("half.bin");
    const int most = barPixels("most.bin");
    EXPECT_GT(half, 5);
    EXPECT_GT(most, half) << "90 % saved draws a longer bar than 50 %";
    EXPECT_NEAR(static_cast<double>(half) / most, 50.0 / 90.0, 0.15);
    EXPECT_EQ(barPixels("none.bin"), 0);
    EXPECT_EQ(barPixels("worse.bin"), 0);
    // The copy is the texts alone.
    form->ListViewCopy1->trigger();
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("half.bin\t97 KB\t48 KB\t50 %")))
        << QApplication::clipboard()->text().toStdString();
}

} // namespace
