// The form base: state restored before FormShow and saved before FormClose,
// by border style; key preview; Alt repaints; registry errors.
#include "forms/VoxForm.h"
#include "support/TestApplication.h"

#include "voxutils/settings/Registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

constexpr const char* AppKey = "\\Software\\Vox Software\\Densora";

// Sits beside the edit and paints nothing itself, so its counter moves only when this widget is
// repainted, not when the edit redraws its own text.
class Counting : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// A window in the manner of the main window, with a record of what its
// handlers saw.
class TestForm : public TVoxForm {
public:
    // The object names matter: they become the registry names the tests look up, such as
    // TestFormWindowPlacement for the form and CheckBox1 for the box. The starting geometry
    // differs from every rectangle the tests store, so a match after showing proves a restore.
    explicit TestForm(TFormBorderStyle style = bsSizeable)
    {
        setObjectName("TestForm");
        SetBorderStyle(style);
        auto* central = new QWidget(this);
        auto* layout = new QVBoxLayout(central);
        edit = new QLineEdit(central);
        edit->setObjectName("Edit1");
        check = new QCheckBox(central);
        check->setObjectName("CheckBox1");
        painted = new Counting(central);
        painted->setMinimumSize(20, 20);
        layout->addWidget(edit);
        layout->addWidget(check);
        layout->addWidget(painted);
        setCentralWidget(central);
        setGeometry(100, 120, 400, 300);
    }

    QLineEdit* edit;
    QCheckBox* check;
    Counting* painted;
    int shows = 0;
    // Copied inside FormShow, so a test can tell a placement restored before the handler from one
    // applied after it.
    QRect geometryAtShow;
    bool placementStoredAtClose = false;
    bool cancelClose = false;
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;

protected:
    void FormShow() override
    {
        ++shows;
        geometryAtShow = geometry();
    }
    void FormClose(bool& accept) override
    {
        // Reads the registry from within the close handler; a value found here was therefore
        // written before FormClose ran. The key is opened without creating it, so the check itself
        // leaves no trace.
        TRegistry reg;
        placementStoredAtClose = reg.OpenKey(AppKey, false) && reg.ValueExists("TestFormWindowPlacement");
        if (cancelClose)
            accept = false;
    }
    void FormKeyDown(int key, Qt::KeyboardModifiers modifiers) override { keys.emplace_back(key, modifiers); }
};

class VoxFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        home_.emplace("voxform");
        SetApplicationErrorHandler([this](const QString& m) { errors_.push_back(m.toStdString()); });
    }
    void TearDown() override { SetApplicationErrorHandler(nullptr); }

    static void ShowAndWait(QWidget& w)
    {
        w.show();
        // A failed ASSERT in this helper returns from the helper only; the calling test records
        // the failure but carries on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }

    std::optional<densora::test::ScopedConfigHome> home_;
    std::vector<std::string> errors_;
};

} // namespace

TEST_F(VoxFormTest, AMovedAndResizedWindowComesBackWhereItWas)
{
    {
        // This form lives in its own block so that it is closed and destroyed before the second
        // one reads the stored state.
        TestForm form;
        ShowAndWait(form);
        form.setGeometry(150, 160, 520, 410);
        form.edit->setText("remembered");
        EXPECT_TRUE(form.close());
    }
    TestForm form;
    ShowAndWait(form);
    EXPECT_EQ(form.geometry(), QRect(150, 160, 520, 410));
    EXPECT_EQ(form.geometryAtShow, QRect(150, 160, 520, 410)); // restored before FormShow ran
    EXPECT_EQ(form.shows, 1);
    EXPECT_EQ(form.edit->text(), "remembered");
}

TEST_F(VoxFormTest, TheStateIsSavedBeforeFormCloseEvenWhenItCancels)
{
    TestForm form;
    ShowAndWait(form);
    form.cancelClose = true;
    // FormClose refuses, so close() returns false and the window stays, yet the placement is
    // already stored by then. The later accepted close shows that a refusal does not block the
    // next attempt.
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.placementStoredAtClose);
    EXPECT_TRUE(form.isVisible());
    form.cancelClose = false;
    EXPECT_TRUE(form.close());
}

TEST_F(VoxFormTest, BorderStyleDecidesWhatIsKept)
{
    struct Case {
        TFormBorderStyle style;
        bool values;
        bool placement;
    };
    for (const Case c : {Case{bsSizeable, true, true}, Case{bsSizeToolWin, true, true}, Case{bsSingle, true, false},
                         Case{bsNone, true, false}, Case{bsToolWindow, true, false}, Case{bsDialog, false, false}}) {
        {
            TRegistry reg;
            reg.DeleteKey(AppKey);
        }
        {
            TestForm form(c.style);
            ShowAndWait(form);
            form.setGeometry(30, 40, 350, 250);
            form.check->setChecked(true);
            form.close();
        }
        TRegistry reg;
        EXPECT_EQ(reg.OpenKey(std::string(AppKey) + "\\TestForm", false), c.values) << c.style;
        reg.CloseKey();
        EXPECT_EQ(reg.OpenKey(AppKey, false) && reg.ValueExists("TestFormWindowPlacement"), c.placement) << c.style;

        // Shown again with values and a placement stored: only what the
        // style keeps comes back.
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("TestForm", "CheckBox1", "1");
        const auto b = EncodePlacement(TWindowPlacement{44, 0, 1, -1, -1, -1, -1, 30, 40, 380, 290});
        ini.WriteBinaryData("TestFormWindowPlacement", b.data(), 44);
        TestForm form(c.style);
        ShowAndWait(form);
        EXPECT_EQ(form.check->isChecked(), c.values) << c.style;
        EXPECT_EQ(form.geometry() == QRect(30, 40, 350, 250), c.placement) << c.style;
        form.SetBorderStyle(bsDialog); // leave the stored state for the next case alone
        form.close();
    }
}

TEST_F(VoxFormTest, ARegistryErrorWhileRestoringSkipsFormShowAndReachesTheHandler)
{
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(AppKey, true));
        // A string under the name where the form expects binary data makes the read fail during
        // showing. The failure must end in one handler message and a visible window, with FormShow
        // never called.
        reg.WriteString("TestFormWindowPlacement", "not binary");
    }
    TestForm form;
    ShowAndWait(form);
    EXPECT_EQ(form.shows, 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Invalid data type for 'TestFormWindowPlacement'");
    EXPECT_TRUE(form.isVisible());
    form.SetBorderStyle(bsDialog);
}

TEST_F(VoxFormTest, ASettingsFileThatCannotBeWrittenDoesNotHoldTheWindowOpen)
{
    TestForm form;
    ShowAndWait(form);
    const std::string hive = densora::voxutils::registry::DefaultHivePath();
    fs::remove(hive + ".lock");
    fs::create_directory(hive + ".lock"); // the lock cannot be taken, so nothing can be written
    EXPECT_TRUE(form.close());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "Failed to create key TestForm"); // the form's subkey comes first
}

TEST_F(VoxFormTest, TheFormSeesEveryKeyFirstAndTheControlStillGetsIt)
{
    TestForm form;
    ShowAndWait(form);
    form.edit->setFocus();
    // A click is a press and a release, but one entry is expected: only the press counts as a key
    // down.
    QTest::keyClick(form.edit, Qt::Key_X);
    ASSERT_EQ(form.keys.size(), 1u);
    EXPECT_EQ(form.keys[0].first, Qt::Key_X);
    EXPECT_EQ(form.edit->text(), "x"); // not consumed

    // A key the edit does not take travels up to its parents: still one key.
    form.keys.clear();
    QTest::keyClick(form.edit, Qt::Key_F5);
    ASSERT_EQ(form.keys.size(), 1u);
    EXPECT_EQ(form.keys[0].first, Qt::Key_F5);

    // Keys sent to the window itself, twice in a row.
    form.keys.clear();
    // The same key twice must give two entries, so suppressing the repeats seen on the way up
    // through the parents must not swallow a genuine second press.
    QTest::keyClick(&form, Qt::Key_F1);
    QTest::keyClick(&form, Qt::Key_F1);
    EXPECT_EQ(form.keys.size(), 2u);

    // Keys of another window are not this form's.
    QLineEdit other;
    other.show();
    form.keys.clear();
    QTest::keyClick(&other, Qt::Key_Y);
    EXPECT_TRUE(form.keys.empty());
}

TEST_F(VoxFormTest, AltRepaintsTheControlsAndOtherKeysDoNot)
{
    TestForm form;
    ShowAndWait(form);
    form.edit->setFocus();
    // Reset after the window has settled, so the paints caused by showing it are not counted.
    form.painted->paints = 0;
    QTest::keyClick(form.edit, Qt::Key_B);
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    EXPECT_EQ(form.painted->paints, 0);

    QTest::keyPress(form.edit, Qt::Key_Alt);
    QTest::keyRelease(form.edit, Qt::Key_Alt);
    // Repaints arrive through the event loop, so the counter is polled rather than read once.
    QTRY_VERIFY(form.painted->paints > 0);
    ASSERT_FALSE(form.keys.empty());
    EXPECT_EQ(form.keys.back().first, Qt::Key_Alt);

    form.painted->paints = 0;
    // QTest sends a press of Alt ahead of F, so the list gains more than one entry; back() picks
    // F, which still has to carry the Alt modifier.
    QTest::keyClick(form.edit, Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(form.painted->paints > 0);
    EXPECT_EQ(form.keys.back().first, Qt::Key_F);
    EXPECT_TRUE(form.keys.back().second & Qt::AltModifier);
}

TEST_F(VoxFormTest, AWindowClosedMinimisedOrMaximisedShowsSoAgain)
{
    for (const int showCmd : {SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED}) {
        {
            TRegistry reg;
            ASSERT_TRUE(reg.OpenKey(AppKey, true));
            const auto b = EncodePlacement(TWindowPlacement{44, 0, showCmd, -1, -1, -1, -1, 30, 40, 380, 290});
            reg.WriteBinaryData("TestFormWindowPlacement", b.data(), 44);
        }
        TestForm form;
        form.show();
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
        EXPECT_EQ(form.isMinimized(), showCmd == SW_SHOWMINIMIZED) << showCmd;
        EXPECT_EQ(form.isMaximized(), showCmd == SW_SHOWMAXIMIZED) << showCmd;
        EXPECT_EQ(form.normalGeometry(), QRect(30, 40, 350, 250)) << showCmd;
        EXPECT_EQ(form.shows, 1);
        form.close();
        const TWindowPlacement saved = [] {
            TRegistry reg;
            std::array<unsigned char, 44> b{};
            reg.OpenKey(AppKey, false);
            reg.ReadBinaryData("TestFormWindowPlacement", b.data(), 44);
            return DecodePlacement(b);
        }();
        EXPECT_EQ(saved.ShowCmd, showCmd);
        EXPECT_EQ(saved.Right, 380);
    }
}
