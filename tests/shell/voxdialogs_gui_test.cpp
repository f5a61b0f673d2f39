// The folder dialog driven as a user drives it (keys and clicks in the
// offscreen window), and the component around it: what Execute returns, what
// Path, SelectedSpecialFolder and LastFolder hold afterwards, where the
// dialog opens next time, its placement, captions and option rules.
#include "shell/ShellPaths.h"
#include "shell/ShellState.h"
#include "shell/qt/BrowseFolderWindow.h"
#include "shell/qt/VoxDialogs.h"
#include "shell/qt/Zandor.h"
#include "support/BrowseDriver.h"
#include "support/TestApplication.h"

#include "ShellTestEnv.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace densora::shell;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

using densora::test::WaitUntil;

// Execute, with driver acting inside the dialog's modal loop.
bool ExecuteDriven(TVoxBaseBrowseDialog& dialog, std::function<void(TBrowseFolderWindow&)> driver)
{
    // The driver must be scheduled before Execute, which does not return until the window is
    // closed. A driver that leaves the window open therefore hangs the test.
    const auto driven = densora::test::DriveNextBrowseDialog(std::move(driver));
    const bool result = dialog.Execute();
    // Read after Execute has returned. Without it, a dialog that closed before its driver ran
    // would pass a test that expects false, with none of the driver's checks made.
    EXPECT_TRUE(*driven);
    return result;
}

// Looks at direct children only, by the text in column 0. A null parent skips the loop and gives
// null, so the result of one lookup can be passed straight to the next.
QTreeWidgetItem* ChildNamed(QTreeWidgetItem* parent, const QString& name)
{
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    return nullptr;
}

// Expands item by a click on its arrow's key and waits for its children.
void ExpandByKey(TBrowseFolderWindow& w, QTreeWidgetItem* item)
{
    // The Right key acts on the current item, so the item has to be made current first; this also
    // moves the dialog's selection to it.
    w.Tree()->setCurrentItem(item);
    QTest::keyClick(w.Tree(), Qt::Key_Right);
    // A failed ASSERT in a helper leaves only the helper, so a driver goes on after a timeout and
    // meets the missing children in its own checks.
    ASSERT_TRUE(WaitUntil([&] { return w.Idle() && item->isExpanded(); }));
}

// Scrolls first because visualItemRect gives viewport coordinates and has no valid rectangle for
// an item that is not visible. The click goes to the viewport, since that is the widget that
// receives a tree's mouse events.
void ClickItem(TBrowseFolderWindow& w, QTreeWidgetItem* item)
{
    w.Tree()->scrollToItem(item);
    QTest::mouseClick(w.Tree()->viewport(), Qt::LeftButton, {}, w.Tree()->visualItemRect(item).center());
    ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
}

// Replaces the whole text through key events, as a user would, so the dialog reacts to every
// keystroke. An empty path just clears the box, because keyClicks then sends nothing. It needs a
// dialog opened with bfEditBox.
void TypePath(TBrowseFolderWindow& w, const std::string& path)
{
    ASSERT_NE(w.EditBox(), nullptr);
    w.EditBox()->selectAll();
    QTest::keyClick(w.EditBox(), Qt::Key_Backspace);
    QTest::keyClicks(w.EditBox(), QString::fromStdString(path));
    ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
}

class VoxDialogTest : public shelltest::ShellEnvTest {
protected:
    void SetUp() override
    {
        App(); // first: its first call points HOME at a home of its own
        ShellEnvTest::SetUp();
        StartZandorUnit();
        // This one call makes data as well as inner; the tests rely on both.
        MakeDir(home_ + "/data/inner");
        MakeDir(home_ + "/zeta");
        MakeDir(home_ + "/.hidden");
        MakeFile(home_ + "/notes.txt");
        dataPath_ = home_ + "/data";
    }

    // Finds the Home entry below the first top-level item, which is the computer unless the dialog
    // is rooted elsewhere. It searches again on every call instead of keeping an item pointer, and
    // gives null when there is no such entry.
    QTreeWidgetItem* Home(TBrowseFolderWindow& w) { return ChildNamed(w.Tree()->topLevelItem(0), "Home"); }

    // Has no slash at the end, the form in which the dialog's Path reports a folder.
    std::string dataPath_;
};

} // namespace

TEST_F(VoxDialogTest, FirstRunChooseConfirmReopenAndCancel)
{
    TVoxBrowseForFolder dialog;
    // bfFileSystemOnly is what keeps OK disabled on the computer below;
    // AnItemWithoutPathIsNoResult opens on the same item without it and finds OK enabled.
    dialog.SetOptions({bfNewDialogStyle, bfFileSystemOnly});
    dialog.SetTitle("Pick a folder to measure.");
    dialog.SetPath(""); // a first run, whatever other runs remembered
    int shows = 0, closes = 0, changes = 0;
    dialog.OnShow = [&](QObject* sender) {
        EXPECT_EQ(sender, &dialog);
        ++shows;
    };
    dialog.OnClose = [&](QObject*) { ++closes; };
    dialog.OnChange = [&](QObject*) { ++changes; };

    const bool chosen = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.Prompt()->text(), "Pick a folder to measure.");
        // The handle is nonzero while the window is open and reads 0 again once Execute has
        // returned.
        EXPECT_NE(dialog.DialogHandle(), 0u);
        // An empty Path opens on the computer, which has no path: OK is off.
        ASSERT_NE(w.Tree()->currentItem(), nullptr);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "Computer");
        EXPECT_FALSE(w.OkButton()->isEnabled());
        // Hidden folders are not shown, and with folders only no file is.
        ExpandByKey(w, Home(w));
        QTreeWidgetItem* home = Home(w);
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(ChildNamed(home, ".hidden"), nullptr);
        EXPECT_EQ(ChildNamed(home, "notes.txt"), nullptr);
        ASSERT_NE(ChildNamed(home, "zeta"), nullptr);
        ClickItem(w, ChildNamed(home, "data"));
        EXPECT_TRUE(w.OkButton()->isEnabled());
        EXPECT_EQ(dialog.Path(), dataPath_); // the selection shows in Path at once
        QTest::mouseClick(w.OkButton(), Qt::LeftButton);
    });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog.Path(), dataPath_);
    EXPECT_EQ(dialog.SelectedSpecialFolder(), SF_FILESYSTEMFOLDER);
    EXPECT_EQ(LastFolder(), dataPath_);
    EXPECT_EQ(dialog.DialogHandle(), 0u);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(closes, 1);
    // A lower bound: ExpandByKey makes Home current and ClickItem then makes data current, which
    // is two changes, and a report of the opening selection may come on top.
    EXPECT_GE(changes, 2);

    // Opening it again preselects that folder; Escape cancels and changes nothing.
    const bool again = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        ASSERT_NE(w.Tree()->currentItem(), nullptr);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "data");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        // Move elsewhere first: the cancel must undo what the move did to Path.
        QTreeWidgetItem* zeta = ChildNamed(w.Tree()->currentItem()->parent(), "zeta");
        ASSERT_NE(zeta, nullptr);
        ClickItem(w, zeta);
        EXPECT_EQ(dialog.Path(), home_ + "/zeta");
        QTest::keyClick(w.Tree(), Qt::Key_Escape);
    });
    EXPECT_FALSE(again);
    EXPECT_EQ(dialog.Path(), dataPath_);
    EXPECT_EQ(dialog.SelectedSpecialFolder(), SF_FILESYSTEMFOLDER);
    EXPECT_EQ(LastFolder(), dataPath_);

    // A new component starts at the remembered folder.
    TVoxBrowseForFolder fresh;
    EXPECT_EQ(fresh.Path(), dataPath_);
}

TEST_F(VoxDialogTest, TypeAheadAndEnterConfirm)
{
    TVoxBrowseForFolder dialog;
    dialog.SetPath(home_);
    const bool chosen = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        // A path opens where it parses: under the computer's file system.
        QTreeWidgetItem* home = w.Tree()->currentItem();
        ASSERT_NE(home, nullptr);
        // The lower-case name is the directory's own and tells this item from the computer's
        // "Home" entry, which stands for the same folder.
        EXPECT_EQ(home->text(0), "home");
        EXPECT_EQ(w.Selection()->path, home_);
        QTest::keyClick(w.Tree(), Qt::Key_Right); // open it
        // Type-ahead can match only items already in the tree, so the keys must wait until the
        // children have been read.
        ASSERT_TRUE(WaitUntil([&] { return w.Idle() && home->childCount() > 0; }));
        QTest::keyClicks(w.Tree(), "ze");
        ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "zeta");
        QTest::keyClick(w.Tree(), Qt::Key_Return);
    });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog.Path(), home_ + "/zeta");
}

TEST_F(VoxDialogTest, ChosenSpecialFolderIsPreselectedNextTime)
{
    MakeDir(home_ + "/Docs");
    // Makes Docs the documents folder of this home, so that the same directory has both a plain
    // path and the special folder number SF_PERSONAL.
    WriteUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    TVoxBrowseForFolder dialog;
    dialog.SetOptions({bfEditBox});
    // Asking for the edit box alone brings in the new dialog style, which the edit box depends on.
    EXPECT_EQ(dialog.Options(), (TVoxBrowseFlags{bfNewDialogStyle, bfEditBox}));
    const bool chosen = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        TypePath(w, home_ + "/Docs");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        QTest::keyClick(w.EditBox(), Qt::Key_Enter);
    });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog.Path(), home_ + "/Docs");
    // The folder was typed as a path, not picked from a special entry, and is still recognised as
    // the documents folder.
    EXPECT_EQ(dialog.SelectedSpecialFolder(), SF_PERSONAL);

    const UniqueIdList documents = GetSpecialFolderIDList(SF_PERSONAL);
    ASSERT_TRUE(documents);
    const bool again = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        ASSERT_NE(w.Selection(), nullptr);
        // Compares whole identifier lists, not paths: the dialog must reopen on the special
        // folder's own list, where a list parsed from the path could name the same directory
        // differently.
        EXPECT_TRUE(SameIDListBytes(w.Selection()->list.get(), documents.get()));
        EXPECT_EQ(w.Selection()->specialFolder, SF_PERSONAL);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "Docs");
        EXPECT_EQ(w.EditBox()->text(), QString::fromStdString(home_ + "/Docs"));
        w.reject();
    });
    EXPECT_FALSE(again);
    EXPECT_EQ(dialog.SelectedSpecialFolder(), SF_PERSONAL);
}

TEST_F(VoxDialogTest, TypedPathThatIsNoFolderKeepsOkDisabled)
{
    TVoxBrowseForFolder dialog;
    dialog.SetOptions({bfNewDialogStyle, bfEditBox, bfFileSystemOnly});
    dialog.SetPath(dataPath_);
    const bool chosen = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_TRUE(w.OkButton()->isEnabled());
        // Three ways to be no folder: a path that does not exist, an existing file, and an empty
        // box. The empty box must disable OK too, but no note is demanded for it.
        for (const std::string& bad : {home_ + "/no/such/folder", home_ + "/notes.txt", std::string()}) {
            TypePath(w, bad);
            EXPECT_FALSE(w.OkButton()->isEnabled()) << bad;
            if (!bad.empty()) {
                EXPECT_FALSE(w.Note()->text().isEmpty()) << bad;
            }
            // Enter does not confirm it either.
            QTest::keyClick(w.EditBox(), Qt::Key_Return);
            EXPECT_TRUE(w.isVisible()) << bad;
        }
        // A hidden folder typed in is found, and the tree shows it.
        TypePath(w, home_ + "/.hidden");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        EXPECT_TRUE(w.Note()->text().isEmpty());
        EXPECT_EQ(w.Tree()->currentItem()->text(0), ".hidden");
        QTest::keyClick(w.EditBox(), Qt::Key_Return);
    });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog.Path(), home_ + "/.hidden");
}

TEST_F(VoxDialogTest, AnItemWithoutPathIsNoResult)
{
    // Without folders-only, the computer can be confirmed; its name is no
    // folder to hand on, so Execute says no.
    TVoxBrowseForFolder dialog;
    dialog.SetPath("");
    // Taken after SetPath and before Execute, so the last check covers the dialog run alone.
    const std::string remembered = LastFolder();
    const bool chosen = ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "Computer");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        QTest::mouseClick(w.OkButton(), Qt::LeftButton);
    });
    EXPECT_FALSE(chosen);
    // A false result does not mean that nothing changed: confirming the computer updates
    // SelectedSpecialFolder but leaves the remembered folder alone, whereas a cancel restores the
    // earlier selection.
    EXPECT_EQ(dialog.SelectedSpecialFolder(), SF_DRIVES);
    EXPECT_EQ(LastFolder(), remembered);
}

TEST_F(VoxDialogTest, Placement)
{
    TVoxBrowseForFolder dialog;
    dialog.SetPath(dataPath_);
    dialog.SetDialogLeft(100);
    dialog.SetDialogTop(0);
    EXPECT_EQ(dialog.DialogLeft(), 100);
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        // Both edges must be above 0 to count: centred.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect frame = w.frameGeometry();
        // The halves are taken separately, in whole pixels, and the check has to round the same
        // way: a screen 800 wide and a frame 401 wide give 400 - 200 = 200, while (800 - 401) / 2
        // would give 199.
        EXPECT_EQ(w.pos(), QPoint(screen.width() / 2 - frame.width() / 2, screen.height() / 2 - frame.height() / 2));
        w.reject();
    }));

    dialog.SetDialogTop(50);
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.pos(), QPoint(100, 50));
        // While open the edges are the window's own.
        w.move(130, 70);
        EXPECT_EQ(dialog.DialogLeft(), 130);
        EXPECT_EQ(dialog.DialogTop(), 70);
        dialog.SetDialogLeft(140); // moves it at once
        // Setting one edge places the window by both stored edges: the top returns to the stored
        // 50, not to the 70 that w.move gave it.
        EXPECT_EQ(w.pos(), QPoint(140, 50));
        w.reject();
    }));
    // After closing, the properties read the stored values again. The position 130, 70 was visible
    // through them only while the window was open and is not kept.
    EXPECT_EQ(dialog.DialogLeft(), 140);
    EXPECT_EQ(dialog.DialogTop(), 50);
}

TEST_F(VoxDialogTest, CaptionsAppliedAtOpenAndWhileOpen)
{
    TVoxBrowseForFolder dialog;
    dialog.SetPath(dataPath_);
    dialog.SetWindowTitle("Measure");
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.windowTitle(), "Measure");
        EXPECT_EQ(w.OkButton()->text(), "OK"); // empty keeps the dialog's own
        dialog.SetWindowTitle("Measure again");
        // The ampersand marks the shortcut letter and stays part of the text that Qt reports, so
        // the checks compare it too.
        dialog.SetDialogButtonCaption("&Scan");
        EXPECT_EQ(w.windowTitle(), "Measure again");
        EXPECT_EQ(w.OkButton()->text(), "&Scan");
        w.reject();
    }));
    // A second run shows that captions set while the window was open were stored in the component
    // as well as applied to that window.
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.windowTitle(), "Measure again");
        EXPECT_EQ(w.OkButton()->text(), "&Scan");
        w.reject();
    }));
}

TEST_F(VoxDialogTest, RootedAtAFolder)
{
    TVoxBrowseForFolder dialog;
    dialog.SetRootedAtFileSystemFolder(dataPath_);
    EXPECT_EQ(dialog.RootedAt(), SF_FILESYSTEMFOLDER);
    // The start path lies inside the root, so the tree can open with data at the top and inner as
    // the current item.
    dialog.SetPath(dataPath_ + "/inner");
    EXPECT_TRUE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        ASSERT_EQ(w.Tree()->topLevelItemCount(), 1);
        EXPECT_EQ(w.Tree()->topLevelItem(0)->text(0), "data");
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "inner");
        QTest::keyClick(w.Tree(), Qt::Key_Return);
    }));
    EXPECT_EQ(dialog.Path(), dataPath_ + "/inner");

    // A root that does not exist is ignored: RootedAt, now the computer, is used.
    dialog.SetRootedAtFileSystemFolder(home_ + "/gone");
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        // Path still names data/inner here, so the top item shows which root was used, apart from
        // where the selection went.
        EXPECT_EQ(w.Tree()->topLevelItem(0)->text(0), "Computer");
        w.reject();
    }));
}

TEST_F(VoxDialogTest, BrowsingForComputersConfirmsNothing)
{
    TVoxBrowseForFolder dialog;
    dialog.SetOptions({bfNewDialogStyle, bfBrowseForComputer});
    // Browsing for computers drops the new dialog style that was asked for with it.
    EXPECT_EQ(dialog.Options(), TVoxBrowseFlags{bfBrowseForComputer});
    dialog.SetPath(dataPath_);
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        // Path is an existing folder, so it is the option that disables OK here. Return must leave
        // the window open, and Escape is needed to end the run.
        EXPECT_FALSE(w.OkButton()->isEnabled());
        EXPECT_FALSE(w.Note()->text().isEmpty());
        QTest::keyClick(w.Tree(), Qt::Key_Return);
        EXPECT_TRUE(w.isVisible());
        QTest::keyClick(w.Tree(), Qt::Key_Escape);
    }));
}

TEST_F(VoxDialogTest, IncludeFilesListsFiles)
{
    TVoxBrowseForFolder dialog;
    dialog.SetOptions({bfNewDialogStyle, bfBrowseIncludeFiles});
    dialog.SetPath(home_);
    EXPECT_FALSE(ExecuteDriven(dialog, [&](TBrowseFolderWindow& w) {
        ExpandByKey(w, Home(w));
        QTreeWidgetItem* notes = ChildNamed(Home(w), "notes.txt");
        ASSERT_NE(notes, nullptr);
        // Folders first, then files.
        EXPECT_EQ(Home(w)->indexOfChild(notes), Home(w)->childCount() - 1);
        ClickItem(w, notes);
        EXPECT_EQ(dialog.Path(), home_ + "/notes.txt");
        // Return closes the dialog on the file, yet Execute answers false. Path keeps the file,
        // where a cancel would have put home_ back.
        QTest::keyClick(w.Tree(), Qt::Key_Return);
    }));
    // A file is not a folder to scan.
    EXPECT_EQ(dialog.Path(), home_ + "/notes.txt");
}

TEST_F(VoxDialogTest, DialogParentIsTheOwnersWindow)
{
    QMainWindow main;
    auto* page = new QWidget(&main);
    main.setCentralWidget(page);
    // inner lies two levels below main, so a match shows that the search climbs to the top-level
    // window and does not stop at the direct parent.
    auto* inner = new QWidget(page);
    TVoxBrowseForFolder onInner(inner);
    EXPECT_EQ(TVoxBaseBrowseDialog::GetDialogParent(&onInner), HandleOfWindow(&main));

    QMainWindow other;
    TVoxBrowseForFolder onOther(&other);
    EXPECT_EQ(TVoxBaseBrowseDialog::GetDialogParent(&onOther), HandleOfWindow(&other));

    // Owned by no window: the application's main window.
    QObject plain;
    TVoxBrowseForFolder onPlain(&plain);
    EXPECT_EQ(TVoxBaseBrowseDialog::GetDialogParent(&onPlain), GetMainWindowHandle());
}

TEST(VoxDialogOptions, Normalisation)
{
    struct Case {
        TVoxBrowseFlags in, out;
    };
    const Case cases[] = {
        {{bfEditBox}, {bfNewDialogStyle, bfEditBox}},
        {{bfEditBox, bfBrowseForComputer}, {bfBrowseForComputer}},
        {{bfNewDialogStyle, bfBrowseForComputer}, {bfBrowseForComputer}},
        {{}, {}},
        {{bfFileSystemOnly}, {bfFileSystemOnly}},
        {{bfNewDialogStyle, bfFileSystemOnly, bfBrowseIncludeFiles},
         {bfNewDialogStyle, bfFileSystemOnly, bfBrowseIncludeFiles}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormaliseBrowseOptions(c.in).Byte(), c.out.Byte()) << int(c.in.Byte());

    App();
    TVoxBrowseForFolder dialog;
    EXPECT_EQ(dialog.Options(), TVoxBrowseFlags{bfNewDialogStyle});
    dialog.SetOptions({bfEditBox});
    EXPECT_EQ(dialog.Options().Byte(), 1 | 8);
}

TEST(VoxDialogOptions, FlagBitsAndShellFlags)
{
    struct Case {
        TVoxBrowseFlag flag;
        std::uint8_t bit;
        unsigned shell;
    };
    const Case cases[] = {
        {bfNewDialogStyle, 1, 0x40}, {bfFileSystemOnly, 2, 0x1},        {bfBrowseIncludeFiles, 4, 0x4000},
        {bfEditBox, 8, 0x10},        {bfBrowseForComputer, 16, 0x1000},
    };
    unsigned all = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(TVoxBrowseFlags{c.flag}.Byte(), c.bit);
        EXPECT_EQ(BrowseFlagsOf(TVoxBrowseFlags{c.flag}), c.shell);
        all |= c.shell;
    }
    EXPECT_EQ(BrowseFlagsOf(TVoxBrowseFlags::FromByte(0x1F)), all);
    EXPECT_EQ(TVoxBrowseFlags::FromByte(0xFF).Byte(), 0x1F);
}
