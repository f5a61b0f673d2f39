// The main window with its own folder dialog: started without an argument it
// asks at once with its prompt, a folder picked with the keys is scanned, a
// cancel starts nothing; "&Open Folder..." asks again. Each row shows the
// icon of its kind from the window's shared system image list.
#include "app/IconTable.h"
#include "app/MainForm.h"
#include "shell/ShellState.h"
#include "shell/qt/SystemImageList.h"
#include "shell/qt/VoxDialogs.h"
#include "shell/qt/Zandor.h"
#include "support/BrowseDriver.h"
#include "support/LoopMount.h"
#include "support/TestApplication.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using densora::shell::TBrowseFolderWindow;
using densora::test::WaitUntil;

namespace {

const char* const kPrompt = "Please select a folder for which the compression rate should be calculated.";

bool WaitForScanEnd()
{
    return WaitUntil([] { return ActiveScan() == nullptr; });
}

// Saves a picture of a widget when DENSORA_SCREENSHOT_DIR names a folder.
void Screenshot(QWidget& widget, const char* name)
{
    if (const char* dir = std::getenv("DENSORA_SCREENSHOT_DIR"))
        widget.grab().save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
}

// A folder in the home, where the dialog's tree reaches it in two steps, with
// one entry of each kind that has an icon of its own.
class BrowseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        densora::test::TestApplication();
        densora::shell::StartZandorUnit();
        home_ = std::getenv("HOME");
        dir_ = home_ + "/scanme";
        fs::create_directories(dir_ + "/sub");
        Write(dir_ + "/sub/inner.txt", 5000);
        Write(dir_ + "/notes.txt", 3000);
        Write(dir_ + "/photo.png", 2000);
        Write(dir_ + "/tool", 1000);
        ::chmod((dir_ + "/tool").c_str(), 0755);
        fs::create_symlink("notes.txt", dir_ + "/link");
    }
    void TearDown() override
    {
        EXPECT_TRUE(WaitForScanEnd());
        fs::remove_all(dir_);
    }
    static void Write(const std::string& path, std::size_t bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(bytes, 'x');
        ASSERT_TRUE(out.good()) << path;
    }

    // The keys a user presses: from wherever the dialog opened, up to the
    // desktop, down to Home, open it, type the folder's name, Enter.
    void PickByKeys(TBrowseFolderWindow& w)
    {
        QTreeWidget* tree = w.Tree();
        QTest::keyClick(tree, Qt::Key_Home);
        ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
        QTest::qWait(QApplication::keyboardInputInterval() + 50);
        QTest::keyClicks(tree, "Home");
        ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
        QTreeWidgetItem* home = tree->currentItem();
        ASSERT_NE(home, nullptr);
        ASSERT_EQ(home->text(0), "Home");
        QTest::keyClick(tree, Qt::Key_Right);
        ASSERT_TRUE(WaitUntil([&] { return w.Idle() && home->childCount() > 0; }));
        // A pause, as a user makes, so the type-ahead starts a new word.
        QTest::qWait(QApplication::keyboardInputInterval() + 50);
        QTest::keyClicks(tree, "scanme");
        ASSERT_TRUE(WaitUntil([&] { return w.Idle(); }));
        ASSERT_EQ(tree->currentItem()->text(0), "scanme");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        Screenshot(w, "browse-dialog");
        QTest::keyClick(tree, Qt::Key_Return);
    }

    std::string home_;
    std::string dir_;
};

} // namespace

TEST_F(BrowseFixture, StartedWithoutArgumentAsksAndScansTheChosenFolder)
{
    TMainForm form(std::nullopt);
    bool asked = false;
    const auto driven = densora::test::DriveNextBrowseDialog([&](TBrowseFolderWindow& w) {
        asked = true;
        EXPECT_EQ(w.Prompt()->text(), kPrompt);
        // Nothing remembered yet: the computer, and OK waits for a folder.
        ASSERT_NE(w.Tree()->currentItem(), nullptr);
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "Computer");
        EXPECT_FALSE(w.OkButton()->isEnabled());
        PickByKeys(w);
    });
    form.show(); // runs the dialog before it returns
    EXPECT_TRUE(*driven);
    EXPECT_TRUE(asked);
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(form.Folder(), dir_ + "/");
    EXPECT_EQ(form.windowTitle().toStdString(), "Densora - " + dir_ + "/");

    // Each row's icon is the one of its kind, from the shared small list.
    TListViewEx* list = form.List();
    ASSERT_EQ(list->ItemCount(), 5);
    densora::shell::TVoxSystemImageList* images = form.SystemImageList;
    ASSERT_NE(images, nullptr);
    EXPECT_TRUE(images->ShareImages());
    EXPECT_EQ(images->Size(), densora::shell::si_small);
    const auto table = TIconTable::Instance();
    const std::map<QString, QString> kinds = {
        {"sub", "folder"},
        {"notes.txt", "text-plain"},
        {"photo.png", "image-x-generic"},
        {"tool", "application-x-executable"},
        {"link", "inode-symlink"},
    };
    for (int i = 0; i < list->ItemCount(); ++i) {
        const TListItem* row = list->Item(i);
        ASSERT_TRUE(kinds.count(row->Caption())) << row->Caption().toStdString();
        const QString expected = kinds.at(row->Caption());
        const QString actual = table->IconNameOf(row->ImageIndex());
        // A text file's type may name its own icon or the generic one.
        if (expected == "text-plain")
            EXPECT_TRUE(actual == "text-x-generic" || actual == "text-plain") << actual.toStdString();
        else
            EXPECT_EQ(actual, expected) << row->Caption().toStdString();
        // The list draws the image list's picture for that number.
        const QModelIndex cell = list->model()->index(i, 0);
        const QIcon shown = qvariant_cast<QIcon>(list->model()->data(cell, Qt::DecorationRole));
        ASSERT_FALSE(shown.isNull()) << row->Caption().toStdString();
        // A link's picture carries the link's badge over the image list's.
        if (row->Caption() == QStringLiteral("link"))
            EXPECT_NE(shown.pixmap(16, 16).toImage(), images->Image(row->ImageIndex()).toImage());
        else
            EXPECT_EQ(shown.pixmap(16, 16).toImage(), images->Image(row->ImageIndex()).toImage())
                << row->Caption().toStdString();
    }
    Screenshot(form, "main-window");

    // "&Open Folder..." asks again, opening on the folder just chosen; a
    // cancel starts nothing and keeps the rows.
    const auto again = densora::test::DriveNextBrowseDialog([&](TBrowseFolderWindow& w) {
        EXPECT_EQ(w.Tree()->currentItem()->text(0), "scanme");
        EXPECT_TRUE(w.OkButton()->isEnabled());
        QTest::keyClick(w.Tree(), Qt::Key_Escape);
    });
    form.ScanAction->trigger();
    EXPECT_TRUE(*again);
    EXPECT_EQ(ActiveScan(), nullptr);
    EXPECT_EQ(list->ItemCount(), 5);
    EXPECT_EQ(form.BrowseForFolderDlg->Path(), dir_);
}

TEST_F(BrowseFixture, TheDialogOpensAtTheFolderShown)
{
    TMainForm form(dir_ + "/sub");
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    const auto at = [&](const char* expected) {
        const auto driven = densora::test::DriveNextBrowseDialog([&](TBrowseFolderWindow& w) {
            ASSERT_NE(w.Tree()->currentItem(), nullptr);
            EXPECT_EQ(w.Tree()->currentItem()->text(0).toStdString(), expected);
            QTest::keyClick(w.Tree(), Qt::Key_Escape);
        });
        form.ScanAction->trigger();
        EXPECT_TRUE(*driven);
    };
    at("sub");
    // Up in the window: the dialog follows.
    form.List()->setFocus();
    QTest::keyClick(form.List(), Qt::Key_Backspace);
    ASSERT_TRUE(WaitForScanEnd());
    at(fs::path(dir_).filename().string().c_str());
}

using densora::test::LoopMount;

TEST_F(BrowseFixture, ComputerListsTheMountedVolumesWithTheirFileSystemAndFreeSpace)
{
    MOUNT_OR_SKIP(mnt, densora::test::LoopFs::Btrfs, 300);
    TMainForm form(std::string{});
    form.show();
    QStringList volumes;
    const auto driven = densora::test::DriveNextBrowseDialog([&](TBrowseFolderWindow& w) {
        QTreeWidget* tree = w.Tree();
        ASSERT_NE(tree->currentItem(), nullptr);
        ASSERT_EQ(tree->currentItem()->text(0), "Computer");
        // Opened as a user opens it: Right on the item.
        QTest::keyClick(tree, Qt::Key_Right);
        ASSERT_TRUE(densora::test::WaitUntil([&] { return w.Idle(); }));
        QTreeWidgetItem* computer = tree->currentItem();
        for (int i = 0; i < computer->childCount(); ++i)
            volumes << computer->child(i)->text(0);
        Screenshot(w, "volumes");
        QTest::keyClick(tree, Qt::Key_Escape);
    });
    form.ScanAction->trigger();
    EXPECT_TRUE(*driven);
    const QString mine = QString::fromStdString(mnt.Root()) + QStringLiteral(" (btrfs, ");
    const auto found =
        std::find_if(volumes.begin(), volumes.end(), [&](const QString& v) { return v.startsWith(mine); });
    ASSERT_NE(found, volumes.end()) << volumes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(found->endsWith(QStringLiteral(" free)"))) << found->toStdString();
    EXPECT_FALSE(volumes.filter(QStringLiteral("/proc")).size() > 0) << "the kernel's own mounts are no volumes";
}

TEST_F(BrowseFixture, CancelledAtStartStartsNothing)
{
    TMainForm form(std::nullopt);
    const auto driven = densora::test::DriveNextBrowseDialog(
        [&](TBrowseFolderWindow& w) { QTest::mouseClick(w.findChild<QPushButton*>("CancelButton"), Qt::LeftButton); });
    form.show();
    EXPECT_TRUE(*driven);
    EXPECT_EQ(ActiveScan(), nullptr);
    EXPECT_EQ(form.List()->ItemCount(), 0);
    EXPECT_EQ(form.windowTitle(), "Densora");
}

TEST_F(BrowseFixture, WindowsDialogSettings)
{
    TMainForm form(std::string{}); // an empty argument: no dialog, no scan
    densora::shell::TVoxBrowseForFolder* dialog = form.BrowseForFolderDlg;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Options(),
              (densora::shell::TVoxBrowseFlags{densora::shell::bfNewDialogStyle, densora::shell::bfFileSystemOnly}));
    EXPECT_EQ(dialog->Title(), kPrompt);
    EXPECT_EQ(dialog->RootedAt(), densora::shell::SF_DESKTOP);
    EXPECT_EQ(dialog->DialogLeft(), -1);
    EXPECT_EQ(dialog->DialogTop(), -1);
    EXPECT_EQ(densora::shell::TVoxBaseBrowseDialog::GetDialogParent(dialog), densora::shell::HandleOfWindow(&form));
}
