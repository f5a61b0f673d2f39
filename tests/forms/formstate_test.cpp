// Window placement and control values through the settings hive, on real
// widgets (offscreen).
#include "forms/FormState.h"
#include "support/TestApplication.h"

#include "listview/ListViewEx.h"
#include "voxutils/settings/Registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// Saving and restoring are given the company name alone; this is the key where the tests expect
// the result. Placements are values of this key, control values lie in a subkey named after the
// form.
constexpr const char* AppKey = "\\Software\\Vox Software\\Densora";

class FormStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // The optional delays this until the application exists; it ends with the fixture.
        home_.emplace("formstate");
    }

    [[nodiscard]] std::string HiveText() const
    {
        std::ifstream in(densora::voxutils::registry::DefaultHivePath(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::optional<densora::test::ScopedConfigHome> home_;
};

// A form like a designer would make it: controls on the form, in a panel and
// in a group box.
struct TestForm {
    // Owns the form. The plain pointers below are its children or grandchildren and are deleted
    // with it.
    std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
    QLineEdit* edit;
    QCheckBox* check;
    QRadioButton* radio1;
    QRadioButton* radio2;
    QSpinBox* spin;
    QComboBox* combo;
    QTableWidget* grid;
    TPanel* panel;
    QCheckBox* panelCheck;
    QWidget* plainPanel;
    QLineEdit* plainPanelEdit;
    QGroupBox* group;
    QCheckBox* groupCheck;
    QLineEdit* unnamed;

    TestForm()
    {
        form->setObjectName("TestForm");
        edit = new QLineEdit(form.get());
        edit->setObjectName("Edit1");
        check = new QCheckBox(form.get());
        check->setObjectName("CheckBox1");
        radio1 = new QRadioButton(form.get());
        radio1->setObjectName("RadioButton1");
        radio2 = new QRadioButton(form.get());
        radio2->setObjectName("RadioButton2");
        // Gives the group a checked button from the start, so that a restored "0" here has
        // something to change.
        radio1->setChecked(true);
        spin = new QSpinBox(form.get());
        spin->setObjectName("SpinEdit1");
        spin->setRange(-1000, 1000);
        spin->setValue(5);
        combo = new QComboBox(form.get());
        combo->setObjectName("ComboBox1");
        combo->addItems({"zero", "one", "two"});
        // Adding items to an empty combo box selects the first one. This has to come afterwards to
        // leave none selected, which the first-run test relies on.
        combo->setCurrentIndex(-1);
        grid = new QTableWidget(2, 3, form.get());
        grid->setObjectName("Grid1");
        // Widths 50, 51 and 52 differ, so a width put into the wrong column is noticed.
        for (int i = 0; i < 3; ++i)
            grid->setColumnWidth(i, 50 + i);
        panel = new TPanel(form.get());
        panel->setObjectName("Panel1");
        panelCheck = new QCheckBox(panel);
        panelCheck->setObjectName("PanelCheck");
        plainPanel = new QWidget(form.get()); // no name: walked all the same
        plainPanelEdit = new QLineEdit(plainPanel);
        plainPanelEdit->setObjectName("PlainPanelEdit");
        // The group box has a name, and so has its check box, yet neither is stored: its children
        // are not walked, unlike those of the two panels.
        group = new QGroupBox(form.get());
        group->setObjectName("GroupBox1");
        groupCheck = new QCheckBox(group);
        groupCheck->setObjectName("GroupCheck");
        // Has no object name and therefore no name to store a value under.
        unnamed = new QLineEdit(form.get());
        // The tests compare with this rectangle: as a placement it reads left 100, top 120, right
        // 500, bottom 420.
        form->setGeometry(100, 120, 400, 300);
    }
};

std::string StoredPlacement()
{
    TRegistry reg;
    if (!reg.OpenKey(AppKey, false))
        return {};
    std::string bytes(44, '\0');
    const int n = reg.ValueExists("TestFormWindowPlacement")
                      ? reg.ReadBinaryData("TestFormWindowPlacement", bytes.data(), 44)
                      : 0;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

TWindowPlacement Placement(const std::string& bytes)
{
    std::array<unsigned char, 44> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return DecodePlacement(b);
}

// Changing a window's state can post further events while the first ones are handled, so one pass
// may not be enough.
void Settle(QWidget* w)
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    (void)w;
}

} // namespace

// Pins the byte layout, since stored values must stay readable: length at 0, flags at 4, show
// command at 8, the two unused points at 12 and 20, then left, top, right and bottom at 28, 32, 36
// and 40.
TEST_F(FormStateTest, PlacementRecordIs44LittleEndianBytes)
{
    TWindowPlacement p;
    p.ShowCmd = SW_SHOWMAXIMIZED;
    p.Left = 10;
    p.Top = -20;
    // Four different bytes make the order visible: the low byte 0x04 comes first at 36, the high
    // byte 0x01 last at 39.
    p.Right = 0x01020304;
    p.Bottom = 400;
    const auto b = EncodePlacement(p);
    EXPECT_EQ(b[0], 44);
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    EXPECT_EQ(b[8], 3);
    EXPECT_EQ(b[12], 0xFF); // ptMinPosition.x = -1
    EXPECT_EQ(b[28], 10);
    // As 32 bits -20 is 0xFFFFFFEC: the low byte is 0xEC and the sign fills the top byte, at 35,
    // with 0xFF.
    EXPECT_EQ(b[32], 0xEC); // -20
    EXPECT_EQ(b[35], 0xFF);
    EXPECT_EQ(b[36], 0x04);
    EXPECT_EQ(b[39], 0x01);
    EXPECT_EQ(DecodePlacement(b), p);
}

// The record holds the normal rectangle even while the window is maximised; without it, leaving
// the maximised state after a restart would have no size to return to.
TEST_F(FormStateTest, ClosedMaximisedReopensMaximisedAndRestoresToTheNormalRectangle)
{
    {
        TestForm f;
        f.form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f.form.get()));
        f.form->showMaximized();
        Settle(f.form.get());
        ASSERT_TRUE(f.form->isMaximized());
        ASSERT_TRUE(SaveFormState(f.form.get(), bsSizeable, "Vox Software"));
    }
    const TWindowPlacement stored = Placement(StoredPlacement());
    EXPECT_EQ(stored.Length, 44);
    EXPECT_EQ(stored.ShowCmd, SW_SHOWMAXIMIZED);
    EXPECT_EQ(stored.Left, 100);
    EXPECT_EQ(stored.Top, 120);
    // Right and bottom lie just past the window: 100 + 400 = 500 and 120 + 300 = 420.
    EXPECT_EQ(stored.Right, 500);
    EXPECT_EQ(stored.Bottom, 420);

    TestForm f;
    // Moves the new form away from its design rectangle, which equals the stored one; otherwise
    // the last check would pass without any restoring.
    f.form->setGeometry(0, 0, 200, 100);
    ASSERT_TRUE(RestoreFormState(f.form.get(), bsSizeable, "Vox Software"));
    f.form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.form.get()));
    Settle(f.form.get());
    EXPECT_TRUE(f.form->isMaximized());
    f.form->showNormal();
    Settle(f.form.get());
    EXPECT_EQ(f.form->geometry(), QRect(100, 120, 400, 300));
}

TEST_F(FormStateTest, ClosedMinimisedReopensMinimised)
{
    {
        TestForm f;
        f.form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f.form.get()));
        f.form->showMinimized();
        Settle(f.form.get());
        SaveFormState(f.form.get(), bsSizeable, "Vox Software");
    }
    const TWindowPlacement stored = Placement(StoredPlacement());
    EXPECT_EQ(stored.ShowCmd, SW_SHOWMINIMIZED);
    // The form was minimised from its normal state, so the flag for returning to maximised must
    // not be set.
    EXPECT_EQ(stored.Flags, 0);

    TestForm f;
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
    f.form->show();
    Settle(f.form.get());
    EXPECT_TRUE(f.form->isMinimized());
    // geometry() of a minimised window need not be its normal rectangle, so that one is asked for
    // directly.
    EXPECT_EQ(f.form->normalGeometry(), QRect(100, 120, 400, 300));
}

// The flag makes the placement set both state bits at once: minimised now, maximised when brought
// back. Reading the placement again must give the same record, flag included.
TEST_F(FormStateTest, MinimisedFromMaximisedComesBackMaximised)
{
    TWindowPlacement p;
    p.ShowCmd = SW_SHOWMINIMIZED;
    p.Flags = WPF_RESTORETOMAXIMIZED;
    p.Left = 10;
    p.Top = 20;
    p.Right = 310;
    p.Bottom = 220;
    TestForm f;
    ASSERT_TRUE(SetWindowPlacement(f.form.get(), p));
    EXPECT_TRUE(f.form->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(f.form->windowState() & Qt::WindowMaximized);
    EXPECT_EQ(GetWindowPlacement(f.form.get()), p);
}

// A placement stored on a screen that is gone comes back on the one there
// is, through the registry and a real show.
TEST_F(FormStateTest, APlacementOffEveryScreenComesBackOnAScreen)
{
    TWindowPlacement p;
    p.Left = 5000;
    p.Top = 4000;
    p.Right = 5300;
    p.Bottom = 4200;
    {
        // The registry object is closed at the end of this block, before the form reads the value
        // through its own.
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(AppKey, true));
        const auto b = EncodePlacement(p);
        reg.WriteBinaryData("TestFormWindowPlacement", b.data(), 44);
    }
    TestForm f;
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
    f.form->show();
    Settle(f.form.get());
    const QRect area = f.form->screen()->availableGeometry();
    // The size of 300 by 200 is kept and the window moves to the nearest corner: on an area of
    // 1000 by 800 at the origin it lands at (700, 600).
    EXPECT_EQ(f.form->geometry(), QRect(area.left() + area.width() - 300, area.top() + area.height() - 200, 300, 200));
    EXPECT_TRUE(area.contains(f.form->geometry()));
}

// A damaged placement value: the window still gets a size the desktop can
// hold (the original platform also keeps a window within the desktop's size
// and its minimum), the sums never overflow, and it lands where a screen
// shows it. A window that a screen shows enough of stays where it was put.
TEST_F(FormStateTest, ADamagedPlacementStillGivesAWindowOfSaneSizeOnAScreen)
{
    QWidget probe;
    const QRect desktop = probe.screen()->virtualGeometry();
    const QRect area = probe.screen()->availableGeometry();
    ASSERT_GE(area.width(), 400);
    ASSERT_GE(area.height(), 300);
    const int farRight = area.left() + area.width();
    const int farDown = area.top() + area.height();
    struct Case {
        std::int32_t left, top, right, bottom;
        QRect expected;
    };
    const std::vector<Case> cases = {
        // Off every screen: moved onto the nearest, whole.
        {5000, 4000, 5300, 4200, QRect(farRight - 300, farDown - 200, 300, 200)},
        {INT_MIN, INT_MIN, INT_MIN + 400, INT_MIN + 300, QRect(area.left(), area.top(), 400, 300)},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, QRect(area.left(), area.top(), desktop.width(), desktop.height())},
        {-100000, -100000, 100000, 100000, QRect(area.left(), area.top(), desktop.width(), desktop.height())},
        {INT_MAX - 5, 0, INT_MAX, 10, QRect(farRight - 5, area.top(), 5, 10)},
        {area.left() + 100, INT_MAX - 100, area.left() + 300, INT_MAX,
         QRect(area.left() + 100, farDown - 100, 200, 100)},
        // Only a sliver in view (20 pixels across): moved in as well.
        {farRight - 20, area.top() + 100, farRight + 380, area.top() + 400,
         QRect(farRight - 400, area.top() + 100, 400, 300)},
        // Enough in view: kept as stored, partly off the screen or not.
        {area.left() - 200, area.top() + 100, area.left() + 200, area.top() + 400,
         QRect(area.left() - 200, area.top() + 100, 400, 300)},
        {area.left() + 10, area.top() + 20, area.left() + 410, area.top() + 320,
         QRect(area.left() + 10, area.top() + 20, 400, 300)},
        // Sizes held between one pixel and the desktop.
        {area.left() + 100, area.top() + 100, area.left() + 50, area.top() + 50,
         QRect(area.left() + 100, area.top() + 100, 1, 1)},
        {area.left() + 10, area.top() + 10, INT_MIN, INT_MIN, QRect(area.left() + 10, area.top() + 10, 1, 1)},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.setGeometry(20, 30, 200, 100);
        TWindowPlacement p;
        p.Left = c.left;
        p.Top = c.top;
        p.Right = c.right;
        p.Bottom = c.bottom;
        ASSERT_TRUE(SetWindowPlacement(&window, p));
        EXPECT_EQ(window.geometry(), c.expected) << c.left << ',' << c.top << ',' << c.right << ',' << c.bottom;
    }
}

TEST_F(FormStateTest, ControlValuesComeBackAndOnlyThoseOnTheFormOrInPanels)
{
    {
        TestForm f;
        f.edit->setText("say \"hi\" to C:\\dir\\ \xC3\xA4\xE6\x97\xA5");
        f.check->setChecked(true);
        f.radio2->setChecked(true);
        f.spin->setValue(-42);
        f.combo->setCurrentIndex(2);
        f.grid->setColumnWidth(0, 111);
        f.grid->setColumnWidth(1, 122);
        f.grid->setColumnWidth(2, 133);
        f.panelCheck->setChecked(true);
        f.plainPanelEdit->setText("in a plain panel");
        f.groupCheck->setChecked(true);
        f.unnamed->setText("nobody");
        SaveFormState(f.form.get(), bsSizeable, "Vox Software");
    }
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(std::string(AppKey) + "\\TestForm", false));
    EXPECT_EQ(reg.GetValueNames(),
              (std::vector<std::string>{"Edit1", "CheckBox1", "RadioButton1", "RadioButton2", "SpinEdit1", "ComboBox1",
                                        "Grid1Column0Width", "Grid1Column1Width", "Grid1Column2Width", "PanelCheck",
                                        "PlainPanelEdit"}));
    EXPECT_EQ(reg.ReadString("CheckBox1"), "1");
    EXPECT_EQ(reg.ReadString("RadioButton1"), "0");
    EXPECT_EQ(reg.ReadString("SpinEdit1"), "-42");
    EXPECT_EQ(reg.ReadString("ComboBox1"), "2");
    EXPECT_EQ(reg.ReadString("Grid1Column2Width"), "133");
    EXPECT_EQ(reg.GetDataType("Edit1"), rdString);

    TestForm f;
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
    EXPECT_EQ(f.edit->text(), QString::fromUtf8("say \"hi\" to C:\\dir\\ \xC3\xA4\xE6\x97\xA5"));
    EXPECT_TRUE(f.check->isChecked());
    EXPECT_FALSE(f.radio1->isChecked());
    EXPECT_TRUE(f.radio2->isChecked());
    EXPECT_EQ(f.spin->value(), -42);
    EXPECT_EQ(f.combo->currentIndex(), 2);
    EXPECT_EQ(f.grid->columnWidth(0), 111);
    EXPECT_EQ(f.grid->columnWidth(1), 122);
    EXPECT_EQ(f.grid->columnWidth(2), 133);
    EXPECT_TRUE(f.panelCheck->isChecked());
    EXPECT_EQ(f.plainPanelEdit->text(), "in a plain panel");
    EXPECT_FALSE(f.groupCheck->isChecked());
    EXPECT_TRUE(f.unnamed->text().isEmpty());
}

// The border style decides about the placement in both directions, saving and restoring. Control
// values are kept for either style.
TEST_F(FormStateTest, AFixedSizeFormKeepsValuesButNoPlacement)
{
    {
        TestForm f;
        f.edit->setText("kept");
        SaveFormState(f.form.get(), bsSingle, "Vox Software");
    }
    EXPECT_TRUE(StoredPlacement().empty());
    TRegistry reg;
    // StoredPlacement is also empty when the key is absent. Opening the key here shows that it was
    // written and lacks just this value.
    ASSERT_TRUE(reg.OpenKey(AppKey, false));
    EXPECT_FALSE(reg.ValueExists("TestFormWindowPlacement"));

    // Even a stored placement is not applied to such a form.
    {
        // A valid record of 300 by 200 at (1, 2); if it were applied, the geometry check at the
        // end would see it.
        TWindowPlacement p;
        p.Left = 1;
        p.Top = 2;
        p.Right = 301;
        p.Bottom = 202;
        const auto b = EncodePlacement(p);
        reg.WriteBinaryData("TestFormWindowPlacement", b.data(), 44);
    }
    TestForm f;
    RestoreFormState(f.form.get(), bsSingle, "Vox Software");
    EXPECT_EQ(f.edit->text(), "kept");
    EXPECT_EQ(f.form->geometry(), QRect(100, 120, 400, 300));
}

// With nothing stored, restoring leaves the designed values alone. The one exception is a combo
// box without a selection, which gets its first item. The application's key is created, but
// without values and without a subkey for the form.
TEST_F(FormStateTest, FirstRunChangesNothingButTheComboAndLeavesAnEmptyKey)
{
    TestForm f;
    f.edit->setText("designed");
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
    EXPECT_EQ(f.edit->text(), "designed");
    EXPECT_FALSE(f.check->isChecked());
    EXPECT_TRUE(f.radio1->isChecked());
    EXPECT_EQ(f.spin->value(), 5);
    EXPECT_EQ(f.combo->currentIndex(), 0); // none selected becomes the first item
    EXPECT_EQ(f.grid->columnWidth(2), 52);
    EXPECT_EQ(f.form->geometry(), QRect(100, 120, 400, 300));

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(AppKey, false));
    EXPECT_TRUE(reg.GetValueNames().empty());
    EXPECT_TRUE(reg.GetKeyNames().empty());
    // Looks in the file itself: the empty key has to be written there, not just held in memory.
    EXPECT_NE(HiveText().find("[HKEY_CURRENT_USER\\Software\\Vox Software\\Densora]\n"), std::string::npos);
}

TEST_F(FormStateTest, StoredTextThatIsNoNumberLeavesTheControlAsItWas)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("TestForm", "SpinEdit1", "twelve");
        ini.WriteString("TestForm", "ComboBox1", "");
        ini.WriteString("TestForm", "CheckBox1", "yes");
        ini.WriteString("TestForm", "Grid1Column1Width", "12px");
        ini.WriteString("TestForm", "Grid1Column2Width", "77");
    }
    TestForm f;
    // Starts at 1, because a combo box at -1 would move to the first item anyway and hide whether
    // the empty text was ignored.
    f.combo->setCurrentIndex(1);
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
    EXPECT_EQ(f.spin->value(), 5);
    EXPECT_EQ(f.combo->currentIndex(), 1);
    EXPECT_FALSE(f.check->isChecked());
    EXPECT_EQ(f.grid->columnWidth(0), 50); // no value: keeps its width
    EXPECT_EQ(f.grid->columnWidth(1), 51); // not a number: keeps its width
    // The bad width before it does not keep the next column from being restored.
    EXPECT_EQ(f.grid->columnWidth(2), 77);
}

// Restoring runs the handlers as if the user had worked the controls. Qt does not emit clicked for
// setChecked or activated for setCurrentIndex, so the restore has to cause these signals itself.
TEST_F(FormStateTest, HandlersRunAfterRestoringWithTheControlAsSender)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("TestForm", "CheckBox1", "1");
        ini.WriteString("TestForm", "ComboBox1", "1");
    }
    TestForm f;
    // The spies are connected before restoring, since they record only what is emitted afterwards.
    QSignalSpy checkClicked(f.check, &QCheckBox::clicked);
    QSignalSpy checkToggled(f.check, &QCheckBox::toggled);
    QSignalSpy radioClicked(f.radio1, &QRadioButton::clicked);
    QSignalSpy comboActivated(f.combo, &QComboBox::activated);
    QSignalSpy spinChanged(f.spin, &QSpinBox::valueChanged);
    struct Handler : QObject {
        QObject* from = nullptr;
        // sender() is valid only while a slot runs, so the control is noted right here.
        void CheckBox1Click() { from = sender(); }
    } handler;
    QObject::connect(f.check, &QCheckBox::clicked, &handler, &Handler::CheckBox1Click);
    RestoreFormState(f.form.get(), bsSizeable, "Vox Software");

    ASSERT_EQ(checkClicked.count(), 1);
    EXPECT_EQ(checkClicked.at(0).at(0).toBool(), true);
    EXPECT_EQ(checkToggled.count(), 1); // the box's own notification of the change
    EXPECT_EQ(handler.from, f.check);
    ASSERT_EQ(radioClicked.count(), 1); // called although nothing was stored or changed
    // The button was checked by the form's constructor, and the signal carries that state.
    EXPECT_EQ(radioClicked.at(0).at(0).toBool(), true);
    ASSERT_EQ(comboActivated.count(), 1);
    EXPECT_EQ(comboActivated.at(0).at(0).toInt(), 1);
    // No value is stored for the spin box, so it does not change and stays silent.
    EXPECT_EQ(spinChanged.count(), 0);
}

TEST_F(FormStateTest, WrongTypesRaiseTheRegistryErrorAndShortPlacementsAreIgnored)
{
    struct Case {
        const char* what;
        std::function<void(TRegistry&)> store;
        std::string error; // empty: restored without error
    };
    const std::vector<Case> cases = {
        {"placement as text", [](TRegistry& r) { r.WriteString("TestFormWindowPlacement", "x"); },
         "Invalid data type for 'TestFormWindowPlacement'"},
        {"placement as expandable text", [](TRegistry& r) { r.WriteExpandString("TestFormWindowPlacement", "x"); },
         "Invalid data type for 'TestFormWindowPlacement'"},
        {"placement as number", [](TRegistry& r) { r.WriteInteger("TestFormWindowPlacement", 44); },
         "Invalid data type for 'TestFormWindowPlacement'"},
        {"placement of 45 bytes",
         [](TRegistry& r) { r.WriteBinaryData("TestFormWindowPlacement", std::string(45, '\0').data(), 45); },
         "Invalid data type for 'TestFormWindowPlacement'"},
        {"placement of 20 bytes",
         [](TRegistry& r) {
             const auto b = EncodePlacement(TWindowPlacement{44, 0, 1, -1, -1, -1, -1, 1, 2, 3, 4});
             r.WriteBinaryData("TestFormWindowPlacement", b.data(), 20);
         },
         ""},
        {"placement with a wrong length field",
         [](TRegistry& r) {
             const auto b = EncodePlacement(TWindowPlacement{40, 0, 1, -1, -1, -1, -1, 1, 2, 301, 202});
             r.WriteBinaryData("TestFormWindowPlacement", b.data(), 44);
         },
         ""},
        {"control value as number",
         [](TRegistry& r) {
             r.OpenKey("TestForm", true);
             r.WriteInteger("Edit1", 1);
         },
         "Invalid data type for 'Edit1'"},
    };
    for (const Case& c : cases) {
        {
            TRegistry reg;
            reg.DeleteKey(AppKey);
            ASSERT_TRUE(reg.OpenKey(AppKey, true));
            c.store(reg);
        }
        TestForm f;
        std::string error;
        try {
            RestoreFormState(f.form.get(), bsSizeable, "Vox Software");
        } catch (const ERegistryException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(f.form->geometry(), QRect(100, 120, 400, 300)) << c.what;
    }
}

// Column widths are stored for a plain tree view, but not for the list view, although it has a
// name and a column as well.
TEST_F(FormStateTest, TheListViewIsNotAGrid)
{
    QWidget form;
    form.setObjectName("TestForm");
    auto* list = new TListViewEx(&form);
    list->setObjectName("List");
    list->AddColumn("Name", 100);
    auto* tree = new QTreeView(&form);
    tree->setObjectName("Tree1");
    // Two columns and no rows: the widths belong to the columns and need no data.
    QStandardItemModel model(0, 2);
    tree->setModel(&model);
    SaveFormState(&form, bsSizeable, "Vox Software");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(std::string(AppKey) + "\\TestForm", false));
    EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"Tree1Column0Width", "Tree1Column1Width"}));
}

TEST_F(FormStateTest, InvalidateControlsRepaintsEveryControl)
{
    // Counts its own paint events; one instance lies inside the other, to show that children of
    // children are reached.
    struct Counting : QWidget {
        using QWidget::QWidget;
        int paints = 0;
        void paintEvent(QPaintEvent*) override { ++paints; }
    };
    QWidget form;
    form.resize(200, 200);
    auto* outer = new Counting(&form);
    outer->setGeometry(0, 0, 100, 100);
    auto* inner = new Counting(outer);
    inner->setGeometry(10, 10, 50, 50);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Settle(&form);
    // Showing the form has already painted both, so counting starts afresh here.
    outer->paints = inner->paints = 0;
    InvalidateControls(&form);
    // Paint events may arrive through the event loop some time after the call, so this waits for
    // them instead of checking at once.
    QTRY_VERIFY(inner->paints > 0);
    EXPECT_GT(outer->paints, 0);
}
