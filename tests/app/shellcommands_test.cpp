// The window's shell commands driven as a user would: the context menu of
// the list (mouse and keyboard), compress and decompress from it on a real
// btrfs, refusals, links, and double-clicks that open rows. Nothing is really
// launched: the window's launcher records what it was asked.
#include "app/MainForm.h"
#include "app/ScanHandoff.h"
#include "app/ScanRow.h"
#include "cli/Commands.h"
#include "platform/FileSystem.h"
#include "report/RowOrder.h"
#include "shell/DesktopActions.h"
#include "shell/DesktopLauncher.h"
#include "shell/qt/Zandor.h"
#include "support/DiskFixtures.h"
#include "support/JobWait.h"
#include "support/LoopMount.h"
#include "support/MenuDriver.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"
#include "voxutils/VoxUtils.h"
#include "voxutils/text/SizeText.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

using densora::test::LoopFs;
using densora::test::LoopMount;

using densora::test::WaitForScanEnd;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// Stands in for the desktop: it notes each request and reports success, so the window goes on as
// if the program had started.
struct RecordingLauncher final : densora::shell::DesktopLauncher {
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    bool OpenDefault(const std::string& uri, std::string&) override
    {
        opened.push_back(uri);
        return true;
    }
    bool LaunchApp(const std::string&, const std::vector<std::string>&, std::string&) override { return true; }
    bool StartProcess(const std::string& program, const std::vector<std::string>& argv, std::string&) override
    {
        started.emplace_back(program, argv);
        return true;
    }
};

// Compares RowName and not the caption, so a name holding a line break is found by its real name.
TListItem* FindRow(TListViewEx* list, const std::string& name)
{
    for (int i = 0; i < list->ItemCount(); ++i)
        if (TMainForm::RowName(list->Item(i)) == name)
            return list->Item(i);
    return nullptr;
}

QStringList RowTexts(const TListItem* item)
{
    return QStringList{item->Caption()} + item->SubItems();
}

// Each row sorts no later than the next one, as the window's comparison says.
bool InOrder(TListViewEx* list)
{
    // Written as i + 1 so that an empty list or a single row counts as sorted.
    for (int i = 0; i + 1 < list->ItemCount(); ++i) {
        int compare = 0;
        ListCompare(list, list->Item(i), list->Item(i + 1), list->SortColumn(), compare);
        // ListCompare answers in ascending terms, so its sign is turned round for a descending
        // list. Equal rows are allowed in both directions.
        if (list->SortDirection() == sdDescending)
            compare = -compare;
        if (compare > 0)
            return false;
    }
    return true;
}

// The report of the command-line front end, one row per name: the three
// column texts.
std::map<std::string, QStringList> CliRows(const std::string& folder)
{
    std::ostringstream out, err;
    EXPECT_EQ(densora::cli::Run({"report", "--format", "tsv", folder}, out, err), 0) << err.str();
    const std::string output = out.str();
    std::map<std::string, QStringList> rows;
    std::istringstream in(output);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // kind, name, bytes, ratio, state, compressed, then the three texts
        const QStringList cells = QString::fromStdString(line).split(QLatin1Char('\t'));
        // A full line has ten cells; 0 to 6 are raw values and 7 to 9 are the texts for size, size
        // on disk and ratio. The line with the totals is left out because it is not a row of the
        // list.
        if (cells.size() == 10 && cells[0] != QLatin1String("total"))
            rows[cells[1].toStdString()] = cells.mid(7);
    }
    return rows;
}

class ShellCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_EQ(ActiveScan(), nullptr);
    }
    void TearDown() override { EXPECT_TRUE(WaitForScanEnd()); }

    // A window on folder with the scan finished, the launcher, beeps,
    // messages and the menu's choice in the test's hands.
    std::unique_ptr<TMainForm> Open(const std::string& folder)
    {
        auto form = std::make_unique<TMainForm>(folder);
        form->Launcher = launcher;
        form->Zandor()->Launcher = launcher;
        form->Beep = [this] { ++beeps; };
        form->ShowError = [this](const QString& text) { errors << text; };
        // The real menu, shown where the window asks; the driver answers it.
        const auto show = form->Zandor()->TrackPopupMenu;
        form->Zandor()->TrackPopupMenu = [this, show](QMenu* menu, const QPoint& point) -> QAction* {
            ++menus;
            menuPoint = point;
            driver.Choose(choice.isEmpty() ? QStringList() : QStringList{choice});
            QAction* chosen = show(menu, point);
            shown = driver.Shown();
            shown.removeAll(QStringLiteral("-"));
            return chosen;
        };
        form->show();
        EXPECT_TRUE(WaitForScanEnd());
        return form;
    }

    void Select(TMainForm& form, const std::vector<std::string>& names)
    {
        form.List()->ClearSelection();
        for (const std::string& name : names) {
            TListItem* row = FindRow(form.List(), name);
            // ASSERT leaves only this helper, not the calling test. A missing row is reported as a
            // failure, but the test goes on with a partial selection.
            ASSERT_NE(row, nullptr) << name;
            form.List()->SetSelected(row, true);
        }
    }

    // A right click on the first selected row (or the empty area below the
    // rows when nothing is selected), as the mouse makes it; a compress or
    // decompress it starts is waited for.
    void RightClick(TMainForm& form)
    {
        QWidget* viewport = form.List()->viewport();
        QPoint at(5, viewport->height() - 3);
        if (const TListItem* row = form.List()->Selected())
            at = form.List()->visualRect(form.List()->model()->index(row->Index(), 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        EXPECT_TRUE(densora::test::WaitForCompressEnd(form));
    }

    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    densora::test::MenuDriver driver;
    QString choice;
    QStringList shown;
    QPoint menuPoint;
    int menus = 0;
    int beeps = 0;
    QStringList errors;
};

TEST_F(ShellCommandsTest, DoubleClickStartsASecondInstanceForAFolderAndOpensAFile)
{
    densora::test::TempTree dir("dblclick");
    dir.Dir("sub dir \"q\"");
    dir.File("a file.txt", 10);
    auto form = Open(dir.Root());
    TListViewEx* list = form->List();

    for (const std::string name : {"sub dir \"q\"", "a file.txt"}) {
        TListItem* row = FindRow(list, name);
        ASSERT_NE(row, nullptr);
        const QPoint at = list->visualRect(list->model()->index(row->Index(), 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0].first, "/proc/self/exe");
    ASSERT_EQ(launcher->started[0].second.size(), 3u);
    // The exact path as the first argument: no quotes, no shell.
    EXPECT_EQ(launcher->started[0].second[1], dir.Path("sub dir \"q\""));
    // The second window is asked to stand offset from this one, not over it.
    const QPoint place = form->pos() + QPoint(32, 32);
    EXPECT_EQ(launcher->started[0].second[2],
              "--window-at=" + std::to_string(place.x()) + "," + std::to_string(place.y()));
    EXPECT_EQ(TMainForm::PlaceFromArguments({QStringLiteral("densora"), QStringLiteral("/x"),
                                             QString::fromStdString(launcher->started[0].second[2])}),
              std::optional<QPoint>(place));
    EXPECT_EQ(launcher->opened, std::vector<std::string>{densora::shell::FileUri(dir.Path("a file.txt"))});
}

TEST_F(ShellCommandsTest, EnterOnARowDoesWhatADoubleClickDoes)
{
    densora::test::TempTree dir("enterrow");
    dir.Dir("sub");
    dir.File("a file.txt", 10);
    auto form = Open(dir.Root());
    TListViewEx* list = form->List();
    for (const std::string name : {"sub", "a file.txt"}) {
        TListItem* row = FindRow(list, name);
        ASSERT_NE(row, nullptr);
        const QPoint at = list->visualRect(list->model()->index(row->Index(), 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::keyClick(list, Qt::Key_Return);
    }
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0].second[1], dir.Path("sub"));
    EXPECT_EQ(launcher->opened, std::vector<std::string>{densora::shell::FileUri(dir.Path("a file.txt"))});
    EXPECT_EQ(form->Folder(), dir.Root() + "/") << "the window itself stays where it was";
}

TEST_F(ShellCommandsTest, DoubleClickWithNothingSelectedDoesNothing)
{
    densora::test::TempTree dir("dblnone");
    auto form = Open(dir.Root());
    // Calls the handler directly, because the folder is empty and there is no row to click.
    form->ListDblClick();
    EXPECT_TRUE(launcher->started.empty());
    EXPECT_TRUE(launcher->opened.empty());
}

// For one value of the row state, which of the two commands the menu must offer.
struct VisibilityCase {
    int state;
    bool compress;
    bool decompress;
};
class VisibilityTable : public ShellCommandsTest, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(VisibilityTable, OneRowDecidesWhichEntriesShow)
{
    densora::test::TempTree dir("visible");
    dir.File("a", 10);
    dir.File("b", 20);
    auto form = Open(dir.Root());
    AsScanRow(FindRow(form->List(), "a"))->SetState(GetParam().state);
    Select(*form, {"a"});
    RightClick(*form);
    ASSERT_EQ(menus, 1);
    EXPECT_EQ(shown.contains(QStringLiteral("&COMPRESS")), GetParam().compress);
    EXPECT_EQ(shown.contains(QStringLiteral("&DECOMPRESS")), GetParam().decompress);
    EXPECT_TRUE(shown.contains(QStringLiteral("&Open")));

    // Two rows: the entries keep what the last single row gave them.
    Select(*form, {"a", "b"});
    RightClick(*form);
    EXPECT_EQ(shown.contains(QStringLiteral("&COMPRESS")), GetParam().compress);
    EXPECT_EQ(shown.contains(QStringLiteral("&DECOMPRESS")), GetParam().decompress);
}

// A plain file (0) or folder (4) can only be compressed, and a folder with the attribute (6) only
// decompressed. States 1 and 5 save space without carrying the attribute, so both commands are
// offered.
INSTANTIATE_TEST_SUITE_P(States, VisibilityTable,
                         ::testing::Values(VisibilityCase{4, true, false}, VisibilityCase{6, false, true},
                                           VisibilityCase{1, true, true}, VisibilityCase{5, true, true},
                                           VisibilityCase{0, true, false}));

class MenuKeyTest : public ShellCommandsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MenuKeyTest, KeyboardOpensTheMenuAtTheCurrentRow)
{
    densora::test::TempTree dir("menukey");
    dir.File("a", 10);
    dir.File("b", 20);
    auto form = Open(dir.Root());
    TListViewEx* list = form->List();
    form->activateWindow();
    list->setFocus();
    // A key sent to the window goes to the widget that has the focus, and that works only once the
    // window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // The second row, so that a menu wrongly opened at the first row would fail the check.
    list->setCurrentIndex(list->model()->index(1, 0));
    const QRect rect = list->visualRect(list->currentIndex());
    // Through the window, as the key arrives from the desktop.
    if (GetParam())
        QTest::keyClick(form->windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
    else
        QTest::keyClick(form->windowHandle(), Qt::Key_Menu);
    ASSERT_EQ(menus, 1);
    // The menu point is in screen coordinates and the rectangle in those of the viewport, so one
    // has to be converted before they can be compared.
    EXPECT_TRUE(rect.contains(list->viewport()->mapFromGlobal(menuPoint)));
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuKeyTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
    return std::string(param.param ? "ShiftF10" : "MenuKey");
});

TEST_F(ShellCommandsTest, NothingSelectedGivesTheFoldersOwnMenu)
{
    densora::test::TempTree dir("folderitself");
    dir.File("a", 10);
    auto form = Open(dir.Root());
    choice = QStringLiteral("Copy &Path");
    RightClick(*form);
    ASSERT_EQ(menus, 1);
    EXPECT_TRUE(form->Zandor()->MultiObjects().empty());
    // The expected name is what follows the last slash: for "/tmp/x" it would be "x".
    EXPECT_EQ(form->Zandor()->ObjectName(), dir.Root().substr(dir.Root().rfind('/') + 1));
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // The path is copied without the closing slash that the window keeps on its own folder.
    EXPECT_EQ(data->data(QStringLiteral("text/plain")).toStdString(), dir.Root());
}

TEST_F(ShellCommandsTest, TrashAndRenameFromTheMenuReadTheFolderAgain)
{
    densora::test::TempTree dir("trashrename");
    dir.File("old name", 10);
    dir.File("doomed", 20);
    auto form = Open(dir.Root());
    // Both questions are answered in code, since real dialogs would wait for a user.
    form->Zandor()->Prompts.Confirm = [](QWidget*, const QString&, const QString&) { return true; };
    form->Zandor()->Prompts.AskNewName = [](QWidget*, const std::string&) -> std::optional<std::string> {
        // A line break is allowed in a Linux file name, so it must survive both the renaming and
        // the new scan.
        return std::string("new\nname");
    };

    Select(*form, {"doomed"});
    choice = QStringLiteral("Move to &Trash");
    RightClick(*form);
    // The command starts a new scan, and the list can be judged only when that has ended.
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(FindRow(form->List(), "doomed"), nullptr);

    Select(*form, {"old name"});
    choice = QStringLiteral("Rena&me");
    RightClick(*form);
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(FindRow(form->List(), "old name"), nullptr);
    EXPECT_NE(FindRow(form->List(), "new\nname"), nullptr);
    // One row in all: the renamed file must not appear under both names.
    EXPECT_EQ(form->List()->ItemCount(), 1);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ShellCommandsTest, AFolderThatIsGoneGivesAMessageNotACrash)
{
    auto tree = std::make_unique<densora::test::TempTree>("gone");
    tree->File("a", 10);
    auto form = Open(tree->Root());
    // Deletes the folder from the disk while the window still shows it.
    tree.reset();
    RightClick(*form);
    // The refusal must come before the menu is built, as a single message.
    EXPECT_EQ(menus, 0);
    ASSERT_EQ(errors.size(), 1);
}

// On a real btrfs: compress a file and a folder from the context menu, then
// decompress them again.
TEST_F(ShellCommandsTest, CompressAndDecompressFromTheMenuOnBtrfs)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("text.log"), 3 << 20));
    ::mkdir(mnt.Path("tree").c_str(), 0755);
    ::mkdir(mnt.Path("tree/deeper").c_str(), 0755);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("tree/one.txt"), 1 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("tree/deeper/two.txt"), 2 << 20));
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(mnt.Path("noise.bin"), 5 << 20));
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(mnt.Path("small.bin"), 100 << 10));
    mnt.Sync();
    const auto sums = densora::test::ContentChecksums(
        {mnt.Path("text.log"), mnt.Path("tree/one.txt"), mnt.Path("tree/deeper/two.txt")});

    auto form = Open(mnt.Root());
    TListViewEx* list = form->List();
    const QStringList before = RowTexts(FindRow(list, "text.log"));

    Select(*form, {"text.log", "tree"});
    choice = QStringLiteral("&COMPRESS");
    RightClick(*form);
    ASSERT_EQ(menus, 1);
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    mnt.Sync();

    const auto cli = CliRows(mnt.Root());
    for (const std::string name : {"text.log", "tree"}) {
        const TListItem* row = FindRow(list, name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->StateIndex() & 2, 2) << name;
        EXPECT_EQ(row->TextColor(), QColor(0, 0, 255)) << name;
        EXPECT_EQ(row->SubItems(), cli.at(name)) << name;
        EXPECT_FALSE(list->IsSelected(row)) << "deselected at the end";
    }
    EXPECT_NE(RowTexts(FindRow(list, "text.log")), before);
    EXPECT_NE(FindRow(list, "text.log")->SubItems()[2], QStringLiteral("0 %"));
    EXPECT_TRUE(InOrder(list));
    EXPECT_TRUE(form->StatusPanel()->text().startsWith(QStringLiteral("Compressing ")));

    Select(*form, {"text.log", "tree"});
    choice = QStringLiteral("&DECOMPRESS");
    RightClick(*form);
    EXPECT_EQ(beeps, 0);
    mnt.Sync();
    const auto after = CliRows(mnt.Root());
    for (const std::string name : {"text.log", "tree"}) {
        const TListItem* row = FindRow(list, name);
        EXPECT_EQ(row->StateIndex() & 3, 0) << name;
        EXPECT_EQ(row->SubItems(), after.at(name)) << name;
        EXPECT_EQ(row->SubItems()[2], QStringLiteral("0 %")) << name;
    }
    EXPECT_EQ(FindRow(list, "tree")->StateIndex(), 4);
    EXPECT_TRUE(InOrder(list));
    EXPECT_EQ(densora::test::ContentChecksums(
                  {mnt.Path("text.log"), mnt.Path("tree/one.txt"), mnt.Path("tree/deeper/two.txt")}),
              sums);
}

// A refused first row: a beep, nothing changed, the selection kept; the
// rows after it are not touched.
TEST_F(ShellCommandsTest, ReadOnlyFirstRowBeepsAndChangesNothing)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("b-second.txt"), 1 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("a-first.txt"), 2 << 20));
    ASSERT_EQ(::chmod(mnt.Path("a-first.txt").c_str(), 0444), 0);
    mnt.Sync();
    auto form = Open(mnt.Root());
    TListViewEx* list = form->List();
    // Largest first: the read-only file is the first row.
    ASSERT_EQ(TMainForm::RowName(list->Item(0)), "a-first.txt");
    const QStringList first = RowTexts(list->Item(0));
    const QStringList second = RowTexts(FindRow(list, "b-second.txt"));
    Select(*form, {"a-first.txt", "b-second.txt"});
    choice = QStringLiteral("&COMPRESS");
    RightClick(*form);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(RowTexts(FindRow(list, "a-first.txt")), first);
    EXPECT_EQ(RowTexts(FindRow(list, "b-second.txt")), second);
    EXPECT_EQ(FindRow(list, "b-second.txt")->StateIndex() & 2, 0);
    EXPECT_EQ(list->SelCount(), 2);
}

// The folder itself cannot be switched where the file system has no
// compression: the command stops as it does for a file, and the row is not
// painted as compressed.
TEST_F(ShellCommandsTest, FolderWithoutCompressionBeepsAndStaysAsItWas)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Ext4);
    ::mkdir(mnt.Path("plain").c_str(), 0755);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("plain/x.txt"), 64 << 10));
    auto form = Open(mnt.Root());
    TListItem* row = FindRow(form->List(), "plain");
    ASSERT_NE(row, nullptr);
    const QStringList texts = RowTexts(row);
    const int state = row->StateIndex();
    Select(*form, {"plain"});
    choice = QStringLiteral("&COMPRESS");
    RightClick(*form);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(RowTexts(row), texts);
    EXPECT_EQ(row->StateIndex(), state);
    EXPECT_EQ(form->List()->SelCount(), 1);
}

// A link row is passed over, not followed, and says so; the rows after it
// are compressed all the same.
TEST_F(ShellCommandsTest, SymbolicLinkRowIsPassedOver)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    ::mkdir(mnt.Path("target").c_str(), 0755);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("target/data.txt"), 1 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("z-file.txt"), 1 << 20));
    ASSERT_EQ(::symlink("target", mnt.Path("a-link").c_str()), 0);
    mnt.Sync();
    auto form = Open(mnt.Root());
    const QStringList link = RowTexts(FindRow(form->List(), "a-link"));
    Select(*form, {"a-link", "z-file.txt"});
    choice = QStringLiteral("&COMPRESS");
    RightClick(*form);
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(RowTexts(FindRow(form->List(), "a-link")), link);
    EXPECT_EQ(FindRow(form->List(), "z-file.txt")->StateIndex() & 2, 2);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains(QStringLiteral("a-link")));
    // The tree behind the link was not touched.
    std::int64_t size = 0, onDisk = 0;
    ASSERT_TRUE(densora::platform::MeasureFile(mnt.Path("target/data.txt"), size, onDisk));
    EXPECT_EQ(onDisk, size);
}

// The command runs while a scan of the same folder is still handing rows
// over: the scan goes on meanwhile (the job is the worker's, the window
// serves both), and the rows that arrive later still find their places in
// the sorted list beside the row the command changed.
TEST_F(ShellCommandsTest, ScanHandingOverRowsGoesOnDuringTheCommand)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    for (int i = 0; i < 6; ++i) {
        const std::string folder = mnt.Path("d" + std::to_string(i));
        ::mkdir(folder.c_str(), 0755);
        for (int j = 0; j < 40; ++j)
            ASSERT_TRUE(densora::test::WriteCompressibleFile(folder + "/f" + std::to_string(j), 8 << 10));
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("file" + std::to_string(i) + ".txt"), (i + 1) << 14));
    mnt.Sync();

    TMainForm form(mnt.Root());
    form.Beep = [this] { ++beeps; };
    form.ShowError = [this](const QString& text) { errors << text; };
    form.show(); // starts the scan; the test does not turn the event loop yet
    auto blocked = [&form] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (form.Sink().PendingCount() == 0 && ActiveScan()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return form.Sink().PendingCount() > 0;
    };
    ASSERT_TRUE(blocked());
    form.Sink().ServePending();
    ASSERT_GT(form.List()->ItemCount(), 0);
    if (!blocked())
        GTEST_SKIP() << "the scan handed everything over at once";
    const int before = form.List()->ItemCount();

    TListItem* row = form.List()->Item(0);
    const std::string name = TMainForm::RowName(row);
    form.List()->ClearSelection();
    form.List()->SetSelected(row, true);
    form.DecompressMenuItemClick(form.CompressMenuItem);
    // It returned at once: nothing of the job has reached the rows yet.
    EXPECT_TRUE(form.CompressRunning());
    EXPECT_EQ(form.List()->ItemCount(), before);
    ASSERT_TRUE(densora::test::WaitForCompressEnd(form));
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(FindRow(form.List(), name)->StateIndex() & 2, 2);

    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(form.List()->ItemCount(), 26);
    EXPECT_EQ(FindRow(form.List(), name)->StateIndex() & 2, 2);
    EXPECT_TRUE(InOrder(form.List()));
}

} // namespace
