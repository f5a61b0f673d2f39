// Moving between folders in one window: Up, Back and Forward by their keys
// and by the Go menu, and a folder typed into the path, with the paths that
// must be refused (missing, a file, a folder the user may not read).
#include "app/MainForm.h"
#include "support/MenuDriver.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

class NavigationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        dir.Dir("a/b");
        dir.File("a/b/f.bin", 100);
        dir.File("a/g.bin", 100);
        dir.File("plain.txt", 10);
    }
    void TearDown() override { EXPECT_TRUE(densora::test::WaitForScanEnd()); }

    std::unique_ptr<TMainForm> Open(const std::string& path)
    {
        auto form = std::make_unique<TMainForm>(path);
        form->show();
        EXPECT_TRUE(densora::test::WaitForScanEnd());
        form->List()->setFocus();
        return form;
    }
    // A key as the user presses it on the list, then the scan it starts.
    static void Press(TMainForm& form, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(form.List(), key, modifiers);
        EXPECT_TRUE(densora::test::WaitForScanEnd());
    }
    std::string Folder(const std::string& rel) const { return rel.empty() ? dir.Root() + "/" : dir.Path(rel) + "/"; }

    densora::test::TempTree dir{"nav"};
};

TEST_F(NavigationTest, UpBackAndForwardByTheirKeys)
{
    auto form = Open(dir.Path("a/b"));
    EXPECT_FALSE(form->BackAction->isEnabled());
    EXPECT_FALSE(form->ForwardAction->isEnabled());

    Press(*form, Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(form->Folder(), Folder("a"));
    EXPECT_EQ(form->PathLabel()->text(), QString::fromStdString(Folder("a")));
    EXPECT_EQ(form->List()->ItemCount(), 2) << "the parent's rows: b and g.bin";
    Press(*form, Qt::Key_Backspace);
    EXPECT_EQ(form->Folder(), Folder(""));
    EXPECT_TRUE(form->BackAction->isEnabled());

    Press(*form, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(form->Folder(), Folder("a"));
    Press(*form, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(form->Folder(), Folder("a/b"));
    EXPECT_FALSE(form->BackAction->isEnabled());
    Press(*form, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(form->Folder(), Folder("a/b")) << "nothing before the first folder";
    Press(*form, Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(form->Folder(), Folder("a"));
    EXPECT_TRUE(form->ForwardAction->isEnabled());

    // A folder of its own drops what lay ahead; F5 adds nothing.
    Press(*form, Qt::Key_Backspace);
    Press(*form, Qt::Key_F5);
    EXPECT_EQ(form->History(), (std::vector<std::string>{Folder("a/b"), Folder("a"), Folder("")}));
    EXPECT_FALSE(form->ForwardAction->isEnabled());
}

TEST_F(NavigationTest, TheGoMenuMovesAsTheKeysDo)
{
    auto form = Open(dir.Path("a/b"));
    densora::test::MenuDriver driver;
    QMenu* go = nullptr;
    for (QAction* action : form->menuBar()->actions())
        if (action->text() == QStringLiteral("&Go"))
            go = action->menu();
    ASSERT_NE(go, nullptr);
    const auto choose = [&](const QString& entry) {
        driver.Choose({entry});
        // The menu opens from the menu bar with its mnemonic, as a user opens it.
        QTest::keyClick(form.get(), Qt::Key_G, Qt::AltModifier);
        for (int i = 0; i < 400 && !driver.Done(); ++i)
            QTest::qWait(5);
        EXPECT_TRUE(driver.Chosen()) << entry.toStdString()
                                     << " shown: " << driver.Shown().join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(densora::test::WaitForScanEnd());
    };
    choose(QStringLiteral("&Up\tAlt+Up"));
    EXPECT_EQ(form->Folder(), Folder("a"));
    choose(QStringLiteral("&Back\tAlt+Left"));
    EXPECT_EQ(form->Folder(), Folder("a/b"));
    choose(QStringLiteral("&Forward\tAlt+Right"));
    EXPECT_EQ(form->Folder(), Folder("a"));
}

// Paths typed into the path's editor.
struct TypedCase {
    const char* name;
    bool byClick;             // a click on the path, else Ctrl+L
    const char* typed;        // relative to the fixture's root
    const char* expectFolder; // "" the folder stays as it was
    const char* expectNotice; // "" none
};

class TypedPathTable : public NavigationTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedPathTable, EnterScansAFolderAndRefusesAnythingElse)
{
    const TypedCase& c = GetParam();
    auto form = Open(dir.Path("a"));
    if (c.byClick)
        QTest::mouseClick(form->PathLabel(), Qt::LeftButton, {}, QPoint(3, 3));
    else
        QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
    QLineEdit* edit = form->PathEdit();
    ASSERT_TRUE(edit->isVisible());
    ASSERT_TRUE(edit->hasFocus());
    EXPECT_EQ(edit->text(), QString::fromStdString(Folder("a")));
    EXPECT_EQ(edit->selectedText(), edit->text()) << "the whole path is selected, to be typed over";
    QTest::keyClicks(edit, QString::fromStdString(dir.Root() + "/" + c.typed));
    // The completion's list may have opened over the editor; Enter goes to
    // whichever has the keys, as it does for the user.
    QWidget* keys = QApplication::focusWidget() ? QApplication::focusWidget() : edit;
    QTest::keyClick(keys, Qt::Key_Return);

    const auto notice = [&] { return form->findChild<QMessageBox*>(QStringLiteral("NoticeBox")); };
    const std::string expect = *c.expectFolder ? Folder(c.expectFolder) : Folder("a");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !notice() && form->Folder() == Folder("a") && *c.expectFolder)
        QTest::qWait(5);
    if (!*c.expectFolder)
        while (std::chrono::steady_clock::now() < deadline && !notice())
            QTest::qWait(5);
    EXPECT_TRUE(densora::test::WaitForScanEnd());
    EXPECT_EQ(form->Folder(), expect);
    if (*c.expectNotice) {
        ASSERT_NE(notice(), nullptr) << "nothing said";
        EXPECT_TRUE(notice()->text().contains(QString::fromUtf8(c.expectNotice))) << notice()->text().toStdString();
        EXPECT_TRUE(notice()->text().contains(QString::fromStdString(dir.Root()))) << "the path is named";
        EXPECT_TRUE(edit->isVisible()) << "what was typed stays, to be put right";
        EXPECT_EQ(form->History().size(), 1u);
    } else {
        EXPECT_EQ(notice(), nullptr) << notice()->text().toStdString();
        EXPECT_FALSE(edit->isVisible());
        EXPECT_TRUE(form->PathLabel()->isVisible());
        EXPECT_EQ(form->PathLabel()->text(), QString::fromStdString(expect));
        EXPECT_TRUE(form->BackAction->isEnabled());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, TypedPathTable,
                         ::testing::Values(TypedCase{"AFolderByClick", true, "a/b", "a/b", ""},
                                           TypedCase{"AFolderByCtrlL", false, "a/b/", "a/b", ""},
                                           TypedCase{"NoSuchFolder", false, "a/nothing here", "", "There is no folder"},
                                           TypedCase{"AFile", true, "plain.txt", "", "is not a folder"}),
                         [](const ::testing::TestParamInfo<TypedCase>& param) {
                             return std::string(param.param.name);
                         });

// For root, the rights that pass over a folder's mode are given up for good
// (this test runs in a process of its own), so the folder is as closed to
// the window as it is to an ordinary user.
bool GiveUpReadingEverything()
{
    if (::geteuid() != 0)
        return true;
    cap_t caps = cap_get_proc();
    if (!caps)
        return false;
    const cap_value_t rights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    bool ok = cap_set_flag(caps, CAP_EFFECTIVE, 2, rights, CAP_CLEAR) == 0 &&
              cap_set_flag(caps, CAP_PERMITTED, 2, rights, CAP_CLEAR) == 0 &&
              cap_set_flag(caps, CAP_INHERITABLE, 2, rights, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

TEST_F(NavigationTest, AFolderTheUserMayNotReadIsRefused)
{
    dir.Dir("closed");
    ASSERT_EQ(::chmod(dir.Path("closed").c_str(), 0), 0);
    struct Reopen {
        std::string path;
        ~Reopen() { ::chmod(path.c_str(), 0755); }
    } reopen{dir.Path("closed")};
    if (!GiveUpReadingEverything())
        GTEST_SKIP() << "the rights to read every folder could not be given up";
    auto form = Open(dir.Path("a"));
    QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
    QLineEdit* edit = form->PathEdit();
    ASSERT_TRUE(edit->hasFocus());
    QTest::keyClicks(edit, QString::fromStdString(dir.Path("closed")));
    QTest::keyClick(edit, Qt::Key_Return);
    QMessageBox* box = nullptr;
    for (int i = 0; i < 4000 && !box; ++i) {
        QTest::qWait(5);
        box = form->findChild<QMessageBox*>(QStringLiteral("NoticeBox"));
    }
    ASSERT_NE(box, nullptr) << "nothing said";
    EXPECT_TRUE(box->text().contains(QStringLiteral("cannot be read: Permission denied"))) << box->text().toStdString();
    EXPECT_EQ(form->Folder(), Folder("a"));
    EXPECT_EQ(form->History().size(), 1u);
}

TEST_F(NavigationTest, TypingOffersTheSubfoldersOfTheFolderTyped)
{
    dir.Dir("a/c");
    auto form = Open(dir.Path("a"));
    QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
    QLineEdit* edit = form->PathEdit();
    QTest::keyClicks(edit, QString::fromStdString(dir.Path("a") + "/"));
    QCompleter* completer = edit->completer();
    ASSERT_NE(completer, nullptr);
    QStringList offered;
    for (int i = 0; i < 2000 && offered.isEmpty(); ++i) {
        QTest::qWait(5);
        for (int row = 0; row < completer->completionModel()->rowCount(); ++row)
            offered << completer->completionModel()->index(row, 0).data().toString();
    }
    // The folders only, the file beside them not.
    EXPECT_EQ(offered, QStringList({QString::fromStdString(dir.Path("a/b") + "/"),
                                    QString::fromStdString(dir.Path("a/c") + "/")}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
}

TEST_F(NavigationTest, EscLeavesThePathAsItWas)
{
    auto form = Open(dir.Path("a"));
    QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
    QTest::keyClicks(form->PathEdit(), QStringLiteral("/somewhere"));
    QTest::keyClick(form->PathEdit(), Qt::Key_Escape);
    EXPECT_FALSE(form->PathEdit()->isVisible());
    EXPECT_EQ(form->PathLabel()->text(), QString::fromStdString(Folder("a")));
    EXPECT_EQ(form->Folder(), Folder("a"));
    // Backspace in the editor edits the text; on the list it goes up.
    QTest::keyClick(form->List(), Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(form->PathEdit(), Qt::Key_End);
    QTest::keyClick(form->PathEdit(), Qt::Key_Backspace);
    EXPECT_EQ(form->Folder(), Folder("a"));
    EXPECT_EQ(form->PathEdit()->text(), QString::fromStdString(dir.Path("a")));
}

} // namespace
