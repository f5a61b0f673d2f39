// Rows that say what they are: a folder closed wholly or in part, a link, a
// folder where another file system is mounted and a file whose size on disk
// is an estimate each carry a badge on their picture and a tooltip saying
// what it means, read as the user reads it, by resting the mouse on the row.
#include "app/MainForm.h"
#include "app/ScanRow.h"
#include "support/LoopMount.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QHelpEvent>
#include <QIcon>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using densora::test::LoopFs;
using densora::test::LoopMount;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// For root: the rights that pass over a folder's mode are given up for good
// (each test runs in a process of its own), so closed folders stay closed.
bool GiveUpReadingEverything()
{
    if (::geteuid() != 0)
        return true;
    cap_t caps = cap_get_proc();
    if (!caps)
        return false;
    const cap_value_t rights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    const bool ok = cap_set_flag(caps, CAP_EFFECTIVE, 2, rights, CAP_CLEAR) == 0 &&
                    cap_set_flag(caps, CAP_PERMITTED, 2, rights, CAP_CLEAR) == 0 &&
                    cap_set_flag(caps, CAP_INHERITABLE, 2, rights, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

class MarksTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    void TearDown() override { EXPECT_TRUE(densora::test::WaitForScanEnd()); }

    std::unique_ptr<TMainForm> Scan(const std::string& path, bool exactBtrfs = true)
    {
        auto form = std::make_unique<TMainForm>(std::string());
        form->MeasureOptions.ExactBtrfs = exactBtrfs;
        form->show();
        form->StartScan(path);
        EXPECT_TRUE(densora::test::WaitForScanEnd());
        QCoreApplication::processEvents();
        return form;
    }
    static int RowOf(TMainForm& form, const std::string& name)
    {
        for (int i = 0; i < form.List()->ItemCount(); ++i)
            if (TMainForm::RowName(form.List()->Item(i)) == name)
                return i;
        return -1;
    }
    // The tooltip shown when the mouse rests on the row's cell.
    static QString Tip(TMainForm& form, const std::string& name, int column = 0)
    {
        TListViewEx* list = form.List();
        const int row = RowOf(form, name);
        if (row < 0)
            return QStringLiteral("<no row>");
        const QRect cell = list->visualRect(list->model()->index(row, column));
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(list->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }
    static QImage Picture(TMainForm& form, const std::string& name)
    {
        const QModelIndex cell = form.List()->model()->index(RowOf(form, name), 0);
        return qvariant_cast<QIcon>(cell.data(Qt::DecorationRole)).pixmap(16, 16).toImage();
    }
    static QString MarksOf(TMainForm& form, const std::string& name)
    {
        const TScanRow* row = AsScanRow(form.List()->Item(RowOf(form, name)));
        return row ? row->MarksText() : QStringLiteral("<not a scan row>");
    }
};

TEST_F(MarksTest, ClosedFoldersAndLinksSayWhatTheyAre)
{
    densora::test::TempTree dir("marks");
    dir.Dir("open");
    dir.File("open/inside.txt", 100);
    dir.Dir("closed");
    dir.File("part/ok.txt", 100);
    for (const char* sub : {"part/x", "part/y", "part/z"})
        dir.Dir(sub);
    dir.File("plain.txt", 5000);
    std::filesystem::create_symlink("plain.txt", dir.Path("link"));
    for (const char* closed : {"closed", "part/x", "part/y", "part/z"})
        ASSERT_EQ(::chmod(dir.Path(closed).c_str(), 0), 0);
    struct Reopen {
        const densora::test::TempTree& dir;
        ~Reopen()
        {
            for (const char* closed : {"closed", "part/x", "part/y", "part/z"})
                ::chmod(dir.Path(closed).c_str(), 0755);
        }
    } reopen{dir};
    if (!GiveUpReadingEverything())
        GTEST_SKIP() << "the rights to read every folder could not be given up";

    auto form = Scan(dir.Root());
    ASSERT_EQ(form->List()->ItemCount(), 5);

    struct Expect {
        const char* name;
        const char* tip; // "" no mark at all
    };
    const Expect expected[] = {
        {"closed", "This folder could not be read: Permission denied"},
        {"part", "3 entries inside could not be read: Permission denied"},
        {"link", "A symbolic link: not followed"},
        {"open", ""},
        {"plain.txt", ""},
    };
    for (const Expect& e : expected) {
        const QString tip = Tip(*form, e.name);
        if (*e.tip == '\0') {
            EXPECT_TRUE(MarksOf(*form, e.name).isEmpty()) << e.name << ": " << MarksOf(*form, e.name).toStdString();
            continue;
        }
        EXPECT_TRUE(tip.contains(QString::fromUtf8(e.tip))) << e.name << ": " << tip.toStdString();
    }
    // The marked folders look different from the plain one, and from each
    // other where their marks differ.
    EXPECT_NE(Picture(*form, "closed"), Picture(*form, "open"));
    EXPECT_NE(Picture(*form, "part"), Picture(*form, "open"));
    // The figures of the closed folder are what they were: marked, not made up.
    EXPECT_EQ(form->List()->Item(RowOf(*form, "closed"))->Text(1), QStringLiteral("0 KB"));

    // For a look by eye: the marked rows, with a path being typed.
    if (const char* shots = std::getenv("DENSORA_SCREENSHOT_DIR")) {
        QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
        QTest::keyClicks(form->PathEdit(), QString::fromStdString(dir.Path("pa")));
        QTest::qWait(500);
        form->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/marked-rows.png"));
        QTest::keyClick(form->PathEdit(), Qt::Key_Escape);
    }
}

TEST_F(MarksTest, AnotherFileSystemMountedInsideIsMarked)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Tmpfs, 16);
    std::ofstream(mnt.Path("on-tmpfs.txt")) << "data";
    const std::string parent = std::filesystem::path(mnt.Root()).parent_path().string();
    auto form = Scan(parent);
    const std::string name = std::filesystem::path(mnt.Root()).filename().string();
    ASSERT_GE(RowOf(*form, name), 0);
    EXPECT_TRUE(Tip(*form, name).contains(QStringLiteral("Another file system is mounted here")))
        << Tip(*form, name).toStdString();
}

TEST_F(MarksTest, EstimatedSizesOnDiskAreMarkedWithTheirReason)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, 300);
    {
        std::ofstream out(mnt.Path("data.bin"), std::ios::binary);
        out << std::string(200000, 'a');
    }
    std::filesystem::create_directories(mnt.Path("sub"));
    {
        std::ofstream out(mnt.Path("sub/inner.bin"), std::ios::binary);
        out << std::string(200000, 'b');
    }
    ::sync();
    auto form = Scan(mnt.Root(), /*exactBtrfs=*/false);
    ASSERT_GE(RowOf(*form, "data.bin"), 0);
    const QString tip = Tip(*form, "data.bin");
    EXPECT_TRUE(tip.contains(QStringLiteral("The size on disk is an estimate: "))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("DENSORA_BTRFS_EXACT=0"))) << tip.toStdString();
    // A folder holding such files says so too.
    const QString folderTip = Tip(*form, "sub");
    EXPECT_TRUE(folderTip.contains(QStringLiteral("Sizes on disk inside are estimates: "))) << folderTip.toStdString();
    EXPECT_TRUE(folderTip.contains(QStringLiteral("DENSORA_BTRFS_EXACT=0"))) << folderTip.toStdString();

    // Measured exactly, the same file carries no mark.
    auto exact = Scan(mnt.Root(), /*exactBtrfs=*/true);
    if (::geteuid() == 0) {
        EXPECT_TRUE(MarksOf(*exact, "data.bin").isEmpty()) << MarksOf(*exact, "data.bin").toStdString();
        EXPECT_TRUE(MarksOf(*exact, "sub").isEmpty()) << MarksOf(*exact, "sub").toStdString();
    }
}

} // namespace
