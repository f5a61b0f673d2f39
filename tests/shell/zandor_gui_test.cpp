// The window half of the shell folder component: its owner, the window that
// owns what the shell shows, and a walk through a real tree.
#include "shell/qt/Zandor.h"
#include "support/TestApplication.h"

#include "ShellTestEnv.h"

#include <QApplication>
#include <QMainWindow>
#include <QPointer>

#include <set>

using namespace densora::shell;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

class ZandorGuiTest : public shelltest::ShellEnvTest {
protected:
    void SetUp() override
    {
        ShellEnvTest::SetUp();
        App();
        MakeDir(root_ + "/data/sub");
        MakeFile(root_ + "/data/a.txt");
    }
};

} // namespace

TEST_F(ZandorGuiTest, IsAComponentOwnedByItsParent)
{
    auto* owner = new QObject;
    QPointer<TZandor> z = new TZandor(owner);
    EXPECT_EQ(z->Version(), "TZandor V5.52");
    EXPECT_EQ(z->SpecialFolder(), SF_DRIVES);
    EXPECT_EQ(z->Filter(), "*");
    delete owner;
    EXPECT_TRUE(z.isNull());
}

TEST_F(ZandorGuiTest, MainWindowHandleStandsInForTheApplicationWindow)
{
    EXPECT_EQ(GetMainWindowHandle(), 0u);
    QMainWindow main;
    const WindowHandle handle = GetMainWindowHandle();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(WindowOfHandle(handle), &main);
    EXPECT_EQ(WindowOfHandle(0), nullptr);
}

TEST_F(ZandorGuiTest, OwnerWindowOnceLoaded)
{
    QMainWindow main;
    QWidget* page = new QWidget(&main);
    main.setCentralWidget(page);
    TZandor z(page);
    const WindowHandle mainHandle = HandleOfWindow(&main);
    // Before it is loaded the application's window owns the shell's dialogs.
    EXPECT_EQ(z.GetOwnerWindow(), mainHandle);
    z.Loaded();
    // Then the owner's window does (the window the owner sits in).
    EXPECT_EQ(z.GetOwnerWindow(), mainHandle);

    QMainWindow other;
    TZandor inOther(&other);
    inOther.Loaded();
    EXPECT_EQ(inOther.GetOwnerWindow(), HandleOfWindow(&other));

    // A component whose owner is no window falls back to the main window.
    QObject plain;
    TZandor noWindow(&plain);
    noWindow.Loaded();
    EXPECT_NE(noWindow.GetOwnerWindow(), 0u);

    // Enumerating quietly: no owner at all.
    z.SetShowErrorMessages(false);
    z.SetFolder(root_ + "/data");
    ASSERT_TRUE(z.NextObject());
    EXPECT_EQ(z.GetOwnerWindow(), 0u);
    while (z.NextObject()) {
    }
    EXPECT_EQ(z.GetOwnerWindow(), mainHandle);
}

TEST_F(ZandorGuiTest, WalksAFolderTree)
{
    TZandor z;
    z.SetFilter("*.txt");
    z.SetFolder(root_ + "/data");
    std::set<std::string> names;
    while (z.NextObject())
        names.insert(z.ObjectName());
    EXPECT_EQ(names, (std::set<std::string>{"sub", "a.txt"}));
    z.SetObjectName(root_ + "/data/sub/");
    EXPECT_EQ(z.Folder(), root_ + "/data/");
    EXPECT_EQ(z.ObjectName(), "sub");
}
