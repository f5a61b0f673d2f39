// The shell context menu of TZandor: the merge of the application's items,
// the dispatch of the chosen identifier and the verb handling, with the
// choice made in the real menu by keys, as a person makes it; and the shell's
// own entries (trash, rename, open with, copy) on names that are not plain
// text.
#include "shell/DesktopActions.h"
#include "shell/DesktopLauncher.h"
#include "shell/qt/MenuItems.h"
#include "shell/qt/PropertiesDialog.h"
#include "shell/qt/Zandor.h"
#include "support/MenuDriver.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace densora::shell;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing. Every failure of the
    // call, not just a missing entry, reads as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

struct RecordingLauncher final : DesktopLauncher {
    struct Call {
        std::string what; // "default", "app" or "process"
        std::string target;
        std::vector<std::string> args;
    };
    std::vector<Call> calls;
    // Non-empty: every open fails with this reason.
    std::string refusal;
    bool OpenDefault(const std::string& uri, std::string& why) override
    {
        calls.push_back({"default", uri, {}});
        why = refusal;
        return refusal.empty();
    }
    bool LaunchApp(const std::string& appId, const std::vector<std::string>& uris, std::string&) override
    {
        calls.push_back({"app", appId, uris});
        return true;
    }
    bool StartProcess(const std::string& program, const std::vector<std::string>& argv, std::string&) override
    {
        calls.push_back({"process", program, argv});
        return true;
    }
};

// Searches depth first and compares the whole text, mnemonic included: "Cop&y" and "Copy &Path"
// stay distinct. A sub-menu's own caption is tried before its contents. Visibility is not checked,
// so a hidden item can be found too.
QAction* FindAction(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu())
            if (QAction* found = FindAction(action->menu(), text))
                return found;
    }
    return nullptr;
}

// A folder with a plain file, one with a newline in its name and one whose
// name is not UTF-8.
class ContextMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        owner = std::make_unique<QWidget>();
        zandor = new TZandor(owner.get());
        zandor->Loaded();
        launcher = std::make_shared<RecordingLauncher>();
        zandor->Launcher = launcher;
        zandor->Prompts.Confirm = [this](QWidget*, const QString&, const QString& text) {
            questions << text;
            return confirm;
        };
        zandor->Prompts.AskNewName = [this](QWidget*, const std::string& old) -> std::optional<std::string> {
            askedFor.push_back(old);
            return newName;
        };
        zandor->Prompts.ShowError = [this](QWidget*, const QString& text) { errors << text; };
        zandor->Prompts.ShowProperties = [this](QWidget*, const std::string& path) { propertiesOf.push_back(path); };
        appMenu = new QMenu(owner.get());
        compress = appMenu->addAction(QStringLiteral("&COMPRESS"));
        compress->setData(1);
        compress->setStatusTip(QStringLiteral("Compress selected items"));
        decompress = appMenu->addAction(QStringLiteral("&DECOMPRESS"));
        decompress->setData(-1);
        for (QAction* item : {compress, decompress})
            SetOnClick(item, [this](QAction* sender) {
                clickedTags.push_back(sender->data().toInt());
                clickedOriginal = clickedOriginal || sender == compress || sender == decompress;
            });

        dir.File("plain.txt", 100);
        dir.File(newlineName, 10);
        dir.File(badName, 10);
    }

    // The menu for one name of the fixture folder, shown and answered by
    // keys: choice (a sub-menu's caption first, when it has one), or Esc.
    std::string ShowFor(const std::string& name, QMenu* menu)
    {
        zandor->SetFolder(dir.Folder());
        zandor->MultiObjects().push_back(name);
        std::string verb = "stale";
        driver.Choose(choice.isEmpty() ? QStringList()
                                       : (subChoice.isEmpty() ? QStringList{choice} : QStringList{choice, subChoice}));
        zandor->ShowContextMenu(QPoint(10, 10), menu, verb);
        if (driver.Done()) {
            ++menusShown;
            shown = driver.Shown();
        }
        EXPECT_TRUE(zandor->MultiObjects().empty());
        return verb;
    }

    // Declared first and therefore destroyed last, after the widgets and the launcher.
    densora::test::TempTree dir{"ctxmenu"};
    const std::string newlineName = "line\nbreak.txt";
    // The bytes ff and fe occur nowhere in valid UTF-8, so a round trip through QString would lose
    // them. The space after \xfe also ends the hex escape.
    const std::string badName = std::string("bad\xff\xfe name.bin");
    std::unique_ptr<QWidget> owner;
    TZandor* zandor = nullptr;
    std::shared_ptr<RecordingLauncher> launcher;
    QMenu* appMenu = nullptr;
    QAction* compress = nullptr;
    QAction* decompress = nullptr;

    densora::test::MenuDriver driver;
    QString choice;
    QString subChoice;
    bool confirm = false;
    std::optional<std::string> newName;
    QStringList shown;
    int menusShown = 0;
    QStringList questions;
    QStringList errors;
    std::vector<std::string> askedFor;
    std::vector<std::string> propertiesOf;
    std::vector<int> clickedTags;
    bool clickedOriginal = false;
};

struct MergeCase {
    const char* name;
    bool onTop;
    bool hideDecompress;
    bool noAppMenu;
    const char* choose; // caption chosen, "" dismisses
    bool clearExecute;  // OnContextMenuSelect says no
    bool renameConnected;
    bool confirm;
    const char* expectVerb;
    const char* expectFirst; // first visible caption of the menu
    std::vector<int> expectTags;
    int expectLaunches;
};

class MergeTable : public ContextMenuTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTable, MenuVerbAndClick)
{
    const MergeCase& c = GetParam();
    zandor->SetShowContextMenuOnTop(c.onTop);
    decompress->setVisible(!c.hideDecompress);
    choice = QString::fromUtf8(c.choose);
    confirm = c.confirm;
    // Set for every row, but it matters only where the rename prompt is reached.
    newName = "renamed.txt";
    std::vector<std::string> selected;
    // Installed only for the rows that veto. The handler must still be told the verb "open", while
    // the returned verb is empty and the launcher gets no call.
    if (c.clearExecute)
        zandor->OnContextMenuSelect = [&selected](const std::string& verb, bool& execute) {
            selected.push_back(verb);
            execute = false;
        };
    int renames = 0;
    if (c.renameConnected)
        QObject::connect(zandor, &TZandor::Rename, [&renames] { ++renames; });
    // The application's menu itself is not shown, only copies of its items, yet its aboutToShow
    // must fire exactly once so that it can update its items before they are copied.
    int popups = 0;
    QObject::connect(appMenu, &QMenu::aboutToShow, [&popups] { ++popups; });

    const std::string verb = ShowFor("plain.txt", c.noAppMenu ? nullptr : appMenu);

    EXPECT_EQ(menusShown, 1);
    EXPECT_EQ(verb, c.expectVerb);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.front(), QString::fromUtf8(c.expectFirst));
    // The caption is expected only when the item is visible and an application menu was passed;
    // hiding the original must hide the copy.
    EXPECT_EQ(shown.contains(QStringLiteral("&DECOMPRESS")), !c.hideDecompress && !c.noAppMenu);
    EXPECT_EQ(popups, c.noAppMenu ? 0 : 1);
    EXPECT_EQ(clickedTags, c.expectTags);
    EXPECT_FALSE(clickedOriginal) << "the handler must see the copy, not the original";
    EXPECT_EQ(static_cast<int>(launcher->calls.size()), c.expectLaunches);
    if (c.clearExecute) {
        EXPECT_EQ(selected, std::vector<std::string>{"open"});
    }
    // With a listener on Rename, the signal replaces the built-in rename: one signal, no prompt,
    // and renamed.txt does not appear. Without a listener the prompt is asked once and the file is
    // renamed. The verb is "rename" both ways.
    if (std::string(c.choose) == "Rena&me") {
        EXPECT_EQ(renames, c.renameConnected ? 1 : 0);
        EXPECT_EQ(askedFor.size(), c.renameConnected ? 0u : 1u);
        EXPECT_EQ(Exists(dir.Path("renamed.txt")), !c.renameConnected);
    }
    // Declining leaves plain.txt in place and empties the verb; confirming removes it and gives
    // "delete".
    if (std::string(c.choose) == "Move to &Trash") {
        EXPECT_EQ(Exists(dir.Path("plain.txt")), !c.confirm);
    }
    // The copies are gone with the menu.
    EXPECT_EQ(zandor->MenuOnScreen(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTable,
    ::testing::Values(
        MergeCase{"AppItemsFirst", false, false, false, "", false, false, false, "", "&COMPRESS", {}, 0},
        MergeCase{"ShellEntriesFirstOnTop", true, false, false, "", false, false, false, "", "&Open", {}, 0},
        MergeCase{"HiddenItemStaysHidden", false, true, false, "", false, false, false, "", "&COMPRESS", {}, 0},
        MergeCase{"NoAppMenuOnlyShell", false, false, true, "", false, false, false, "", "&Open", {}, 0},
        MergeCase{"CompressCopyClickedWithTag1",
                  false,
                  false,
                  false,
                  "&COMPRESS",
                  false,
                  false,
                  false,
                  "",
                  "&COMPRESS",
                  {1},
                  0},
        MergeCase{"DecompressCopyClickedWithTagMinus1",
                  true,
                  false,
                  false,
                  "&DECOMPRESS",
                  false,
                  false,
                  false,
                  "",
                  "&Open",
                  {-1},
                  0},
        MergeCase{
            "OpenRunsAndGivesItsVerb", false, false, false, "&Open", false, false, false, "open", "&COMPRESS", {}, 1},
        MergeCase{
            "SelectHandlerClearingExecute", false, false, false, "&Open", true, false, false, "", "&COMPRESS", {}, 0},
        MergeCase{
            "RenameGoesToOnRename", false, false, false, "Rena&me", false, true, false, "rename", "&COMPRESS", {}, 0},
        MergeCase{"RenameWithoutOnRenameRenames",
                  false,
                  false,
                  false,
                  "Rena&me",
                  false,
                  false,
                  false,
                  "rename",
                  "&COMPRESS",
                  {},
                  0},
        MergeCase{"DeleteDeclinedEmptiesTheVerb",
                  false,
                  false,
                  false,
                  "Move to &Trash",
                  false,
                  false,
                  false,
                  "",
                  "&COMPRESS",
                  {},
                  0},
        MergeCase{"DeleteConfirmedGivesDelete",
                  false,
                  false,
                  false,
                  "Move to &Trash",
                  false,
                  false,
                  true,
                  "delete",
                  "&COMPRESS",
                  {},
                  0}),
    [](const ::testing::TestParamInfo<MergeCase>& param) { return std::string(param.param.name); });

// Each merged item runs its command once when chosen in the real menu,
// whatever way its original is wired: a click handler (it sees the copy), a
// plain connection to its triggered (it runs through the original), and an
// entry of a sub-menu; a disabled one cannot be chosen and runs nothing.
struct OnceCase {
    const char* name;
    QStringList path;
    int expectHandler;   // clicks of the handler-wired items
    int expectConnected; // runs of the plainly connected item
    int expectSub;       // clicks of the sub-menu's entry
};

class OnceTable : public ContextMenuTest, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(OnceTable, AChosenItemRunsItsCommandOnce)
{
    const OnceCase& c = GetParam();
    QAction* connected = appMenu->addAction(QStringLiteral("&ESTIMATE"));
    int connectedRuns = 0;
    QObject::connect(connected, &QAction::triggered, [&connectedRuns] { ++connectedRuns; });
    QMenu* sub = appMenu->addMenu(QStringLiteral("Compress &with"));
    QAction* level = sub->addAction(QStringLiteral("zstd &max (15)"));
    int subClicks = 0;
    SetOnClick(level, [&subClicks](QAction* sender) {
        ++subClicks;
        EXPECT_EQ(sender->text(), QStringLiteral("zstd &max (15)"));
    });
    QAction* disabled = appMenu->addAction(QStringLiteral("&Later"));
    disabled->setEnabled(false);
    int disabledRuns = 0;
    SetOnClick(disabled, [&disabledRuns](QAction*) { ++disabledRuns; });

    zandor->SetFolder(dir.Folder());
    zandor->MultiObjects().push_back("plain.txt");
    driver.Choose(c.path);
    std::string verb;
    zandor->ShowContextMenu(QPoint(10, 10), appMenu, verb);

    ASSERT_TRUE(driver.Done());
    EXPECT_EQ(driver.Chosen(), c.expectHandler + c.expectConnected + c.expectSub > 0);
    EXPECT_EQ(static_cast<int>(clickedTags.size()), c.expectHandler);
    EXPECT_EQ(connectedRuns, c.expectConnected);
    EXPECT_EQ(subClicks, c.expectSub);
    EXPECT_EQ(disabledRuns, 0);
    EXPECT_FALSE(clickedOriginal);
    EXPECT_EQ(verb, "");
}

INSTANTIATE_TEST_SUITE_P(
    Items, OnceTable,
    ::testing::Values(
        OnceCase{"Compress", {QStringLiteral("&COMPRESS")}, 1, 0, 0},
        OnceCase{"Decompress", {QStringLiteral("&DECOMPRESS")}, 1, 0, 0},
        OnceCase{"PlainlyConnected", {QStringLiteral("&ESTIMATE")}, 0, 1, 0},
        OnceCase{"SubMenuEntry", {QStringLiteral("Compress &with"), QStringLiteral("zstd &max (15)")}, 0, 0, 1},
        OnceCase{"DisabledCannotBeChosen", {QStringLiteral("&Later")}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<OnceCase>& param) { return std::string(param.param.name); });

TEST_F(ContextMenuTest, ApplicationCopiesAreNumberedAboveTheShellEntries)
{
    std::vector<int> appNumbers;
    std::vector<int> shellNumbers;
    // The real menu is shown (and dismissed by the driver); its items are
    // read as it opens.
    const auto show = zandor->TrackPopupMenu;
    zandor->TrackPopupMenu = [&](QMenu* menu, const QPoint& point) -> QAction* {
        for (QAction* action : menu->actions()) {
            if (action->isSeparator() || action->menu())
                continue;
            const int n = NumberOfMenuItem(action);
            (action->text().startsWith(QStringLiteral("&COMP")) || action->text().startsWith(QStringLiteral("&DECOMP"))
                 ? appNumbers
                 : shellNumbers)
                .push_back(n);
        }
        return show(menu, point);
    };
    EXPECT_EQ(ShowFor("plain.txt", appMenu), "");
    ASSERT_EQ(appNumbers.size(), 2u);
    ASSERT_FALSE(shellNumbers.empty());
    for (int n : appNumbers)
        EXPECT_GE(n, 256);
    for (int n : shellNumbers) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 255);
    }
}

// Receives the hints of highlighted entries as the main window does.
class HintRecorder final : public QWidget {
public:
    QStringList tips;

protected:
    bool event(QEvent* e) override
    {
        // Returning true marks the hint as handled, so it does not travel on to a parent widget;
        // other events take the normal route.
        if (e->type() == QEvent::StatusTip) {
            tips << static_cast<QStatusTipEvent*>(e)->tip();
            return true;
        }
        return QWidget::event(e);
    }
};

TEST_F(ContextMenuTest, HighlightedEntriesHintInTheOwnersStatusAndTheHintGoesWithTheMenu)
{
    HintRecorder window;
    auto* zandorOfWindow = new TZandor(&window);
    zandorOfWindow->Loaded();
    zandorOfWindow->Launcher = launcher;
    // Emits hovered by hand, first for a shell entry and then for an application copy, and then
    // dismisses the menu.
    zandorOfWindow->TrackPopupMenu = [](QMenu* menu, const QPoint&) -> QAction* {
        Q_EMIT menu->hovered(FindAction(menu, QStringLiteral("&Open")));
        Q_EMIT menu->hovered(FindAction(menu, QStringLiteral("&COMPRESS")));
        return nullptr;
    };
    zandorOfWindow->SetFolder(dir.Folder());
    zandorOfWindow->MultiObjects().push_back("plain.txt");
    std::string verb;
    zandorOfWindow->ShowContextMenu(QPoint(), appMenu, verb);
    // The third, empty tip clears the status text once the menu is gone. The second shows that a
    // copy keeps the status tip of its original.
    EXPECT_EQ(window.tips, (QStringList{QStringLiteral("Opens the selected items."),
                                        QStringLiteral("Compress selected items"), QString()}));
}

TEST_F(ContextMenuTest, NameThatDoesNotExistShowsNothingAndEmptiesTheNames)
{
    // ShowFor itself checks that the names were emptied; here the menu must not have been tracked
    // at all.
    const std::string verb = ShowFor("no such file", appMenu);
    EXPECT_EQ(verb, "");
    EXPECT_EQ(menusShown, 0);
}

TEST_F(ContextMenuTest, UnboundFolderRaisesAndShowsNothing)
{
    // A name is already waiting when the folder is refused, so the failure comes from SetFolder
    // and not from an empty selection.
    zandor->MultiObjects().push_back("plain.txt");
    EXPECT_THROW(zandor->SetFolder(dir.Path("missing/")), EZandorError);
    EXPECT_EQ(menusShown, 0);
}

TEST_F(ContextMenuTest, FolderItselfWhenNothingIsSelected)
{
    dir.Dir("sub");
    zandor->SetFolder(dir.Path("sub/"));
    zandor->SelectFolderItself();
    driver.Choose({QStringLiteral("Copy &Path")});
    std::string verb;
    zandor->ShowContextMenu(QPoint(), appMenu, verb);
    EXPECT_TRUE(driver.Chosen());
    EXPECT_EQ(verb, "copypath");
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data(QStringLiteral("text/plain")).toStdString(), dir.Path("sub"));
}

// Names that are not plain text keep their bytes through every entry.
class OddNameTest : public ContextMenuTest, public ::testing::WithParamInterface<int> {
protected:
    std::string Name() const { return GetParam() == 0 ? newlineName : badName; }
};

TEST_P(OddNameTest, TrashMovesTheExactEntryIntoTheDataHomeTrash)
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // Stops here when the variable is unset, since building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(dataHome, nullptr);
    choice = QStringLiteral("Move to &Trash");
    confirm = true;
    EXPECT_EQ(ShowFor(Name(), appMenu), "delete");
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(Exists(dir.Path(Name())));
    EXPECT_TRUE(Exists(dir.Path("plain.txt")));
    // The trash holds a file of those very bytes and its info file.
    EXPECT_TRUE(Exists(std::string(dataHome) + "/Trash/files/" + Name()));
    // The info file carries the same raw bytes plus the suffix, so neither the newline nor the
    // invalid bytes may be replaced in it.
    EXPECT_TRUE(Exists(std::string(dataHome) + "/Trash/info/" + Name() + ".trashinfo"));
}

TEST_P(OddNameTest, RenameKeepsTheOldBytesAndGivesTheNewOnes)
{
    choice = QStringLiteral("Rena&me");
    // The added \xfa makes the new name invalid UTF-8 in both cases, also for the newline name, so
    // old and new bytes are both put to the test.
    newName = Name() + "\xfa.new";
    EXPECT_EQ(ShowFor(Name(), appMenu), "rename");
    ASSERT_EQ(askedFor.size(), 1u);
    EXPECT_EQ(askedFor.front(), Name());
    EXPECT_FALSE(Exists(dir.Path(Name())));
    EXPECT_TRUE(Exists(dir.Path(*newName)));
}

TEST_P(OddNameTest, OpenWithAndCopyHandOverThePercentEncodedBytes)
{
    const std::string uri = FileUri(dir.Path(Name()));
    EXPECT_EQ(uri.find('\n'), std::string::npos);
    EXPECT_EQ(uri.find('\xff'), std::string::npos);

    zandor->TrackPopupMenu = [this](QMenu* menu, const QPoint&) -> QAction* {
        // The first application of the Open With sub-menu, when the desktop
        // knows any; else plain Open.
        for (QAction* action : menu->actions())
            if (action->menu() && !action->menu()->actions().isEmpty())
                return action->menu()->actions().front();
        return FindAction(menu, QStringLiteral("&Open"));
    };
    ShowFor(Name(), appMenu);
    ASSERT_EQ(launcher->calls.size(), 1u);
    const auto& call = launcher->calls.front();
    if (call.what == "app")
        EXPECT_EQ(call.args, std::vector<std::string>{uri});
    else
        EXPECT_EQ(call.target, uri);

    choice = QStringLiteral("Cop&y");
    zandor->TrackPopupMenu = [](QMenu* menu, const QPoint& point) { return menu->exec(point); };
    EXPECT_EQ(ShowFor(Name(), appMenu), "copy");
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data(QStringLiteral("text/uri-list")).toStdString(), uri + "\r\n");
    EXPECT_EQ(data->data(QStringLiteral("x-special/gnome-copied-files")).toStdString(), "copy\n" + uri);
}

INSTANTIATE_TEST_SUITE_P(Names, OddNameTest, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int>& param) {
    return param.param == 0 ? std::string("Newline") : std::string("NotUtf8");
});

TEST(FileUriTest, EncodesEveryByteOutsideTheUnreservedSet)
{
    // Encoding works byte by byte with upper-case hex digits: the two bytes c3 a9 become %C3%A9,
    // and a literal percent sign becomes %25. Slashes stay as separators.
    EXPECT_EQ(FileUri("/a b/c%d/\xc3\xa9\n\xff"), "file:///a%20b/c%25d/%C3%A9%0A%FF");
    EXPECT_EQ(FileUri("/x-y_z.~"), "file:///x-y_z.~");
}

struct RenameCase {
    std::string newName;
    bool ok;
};
class RenameRules : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenameRules, RefusedNamesLeaveEverythingInPlace)
{
    densora::test::TempTree dir("rename");
    dir.File("a", 3);
    dir.File("taken", 5);
    std::string why;
    const std::string& newName = GetParam().newName;
    // Three things go together: the call succeeds, why stays empty, and "a" is gone. A refusal
    // must give a reason and leave "a" where it was.
    const bool ok = RenameEntry(dir.Folder(), "a", newName, why);
    EXPECT_EQ(ok, GetParam().ok) << why;
    EXPECT_EQ(why.empty(), GetParam().ok);
    EXPECT_EQ(Exists(dir.Path("a")), !GetParam().ok);
    // The sizes differ on purpose: had "a" replaced "taken", the size would be 3 instead of 5.
    EXPECT_EQ(std::filesystem::file_size(dir.Path("taken")), 5u) << "an existing entry is never replaced";
}

// The name with a NUL needs its length of 3 spelled out, or the string would end at "n" and be a
// valid name. "b c" is the one accepted name and shows that a space is allowed.
INSTANTIATE_TEST_SUITE_P(Names, RenameRules,
                         ::testing::Values(RenameCase{"", false}, RenameCase{".", false}, RenameCase{"..", false},
                                           RenameCase{"x/y", false}, RenameCase{std::string("n\0m", 3), false},
                                           RenameCase{"taken", false}, RenameCase{"b c", true}));

TEST_F(ContextMenuTest, PropertiesShowTheEntrysFacts)
{
    TPropertiesDialog dialog(dir.Path("plain.txt"));
    EXPECT_EQ(dialog.Field(QStringLiteral("Size")), QStringLiteral("100 Bytes (100 bytes)"));
    EXPECT_EQ(dialog.Field(QStringLiteral("Location")), QString::fromStdString(dir.Folder()));
    EXPECT_EQ(dialog.Field(QStringLiteral("Permissions")).right(5), QStringLiteral("(644)"));
    EXPECT_FALSE(dialog.Field(QStringLiteral("Owner")).isEmpty());

    dir.File("sub/inner", 4096);
    auto* folder = new TPropertiesDialog(dir.Path("sub"));
    // A folder's size arrives later, through the event loop. The spy is attached straight after
    // construction, before any events run, and the Size field is read only once Measured has come.
    QSignalSpy measured(folder, &TPropertiesDialog::Measured);
    ASSERT_TRUE(measured.wait(20000));
    EXPECT_EQ(folder->Field(QStringLiteral("Type")), QStringLiteral("Folder"));
    // The total is the length of the one inner file; the folder's own size is not added.
    EXPECT_TRUE(folder->Field(QStringLiteral("Size")).endsWith(QStringLiteral("(4096 bytes)")));
    delete folder;
}

// The rename box is the real one: the user's keys edit the name shown,
// and what they did not touch keeps the name's own bytes.
struct EditCase {
    const char* name;
    int rightsFromStart; // -1: the end of the text
    int deletes;
    const char* typed;
    std::string expect;
};

class RenameEditTable : public ContextMenuTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(RenameEditTable, KeepsTheBytesOfWhatTheUserDidNotChange)
{
    const EditCase& c = GetParam();
    zandor->Prompts.AskNewName = TShellPrompts::Default().AskNewName;
    QString shownInBox;
    bool edited = false;
    QTimer typist;
    typist.setInterval(5);
    QObject::connect(&typist, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!box || edited)
            return;
        auto* line = box->findChild<QLineEdit*>();
        if (!line)
            return;
        edited = true;
        shownInBox = line->text();
        QTest::keyClick(line, c.rightsFromStart < 0 ? Qt::Key_End : Qt::Key_Home);
        for (int i = 0; i < c.rightsFromStart; ++i)
            QTest::keyClick(line, Qt::Key_Right);
        for (int i = 0; i < c.deletes; ++i)
            QTest::keyClick(line, Qt::Key_Delete);
        // Typed as the keyboard sends them, letters beyond ASCII included.
        for (const QChar ch : QString::fromUtf8(c.typed))
            QTest::sendKeyEvent(QTest::Click, line, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        QTest::keyClick(line, Qt::Key_Return);
    });
    typist.start();
    choice = QStringLiteral("Rena&me");
    EXPECT_EQ(ShowFor(badName, appMenu), "rename");
    typist.stop();
    ASSERT_TRUE(edited) << "the rename box never showed";
    EXPECT_EQ(shownInBox, QString::fromUtf8("bad\uFFFD\uFFFD name.bin"));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(Exists(dir.Path(badName)));
    EXPECT_TRUE(Exists(dir.Path(c.expect))) << "expected the name " << c.expect;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, RenameEditTable,
    ::testing::Values(EditCase{"AppendAtTheEnd", -1, 0, ".old", std::string("bad\xff\xfe name.bin.old")},
                      EditCase{"ReplaceTheStart", 0, 3, "good", std::string("good\xff\xfe name.bin")},
                      EditCase{"ReplaceTheUndecodedBytes", 3, 2, "\xc3\xa9", std::string("bad\xc3\xa9 name.bin")},
                      EditCase{"TypeBetweenThem", 4, 0, "-", std::string("bad\xff-\xfe name.bin")}),
    [](const ::testing::TestParamInfo<EditCase>& param) { return std::string(param.param.name); });

// Opening many files at once: asked first, and one box for every failure.
struct OpenManyCase {
    const char* name;
    int files;
    bool confirm;
    bool refuse;
    int expectQuestions;
    int expectLaunches;
    int expectErrors;
};

class OpenManyTable : public ContextMenuTest, public ::testing::WithParamInterface<OpenManyCase> {};

TEST_P(OpenManyTable, AsksPastTenAndSumsTheFailures)
{
    const OpenManyCase& c = GetParam();
    confirm = c.confirm;
    if (c.refuse)
        launcher->refusal = "no application for this type";
    zandor->SetFolder(dir.Folder());
    for (int i = 0; i < c.files; ++i) {
        const std::string name = "many" + std::to_string(i) + ".txt";
        dir.File(name, 1);
        zandor->MultiObjects().push_back(name);
    }
    driver.Choose({QStringLiteral("&Open")});
    std::string verb;
    zandor->ShowContextMenu(QPoint(10, 10), appMenu, verb);
    ASSERT_TRUE(driver.Chosen());
    EXPECT_EQ(questions.size(), c.expectQuestions);
    EXPECT_EQ(static_cast<int>(launcher->calls.size()), c.expectLaunches);
    ASSERT_EQ(errors.size(), c.expectErrors) << errors.join(QLatin1Char('\n')).toStdString();
    if (c.expectErrors > 0 && c.files > 1) {
        EXPECT_TRUE(errors.front().startsWith(QStringLiteral("Cannot open %1 of %1 items:").arg(c.files)))
            << errors.front().toStdString();
        EXPECT_TRUE(errors.front().contains(QStringLiteral("many0.txt: no application for this type")));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, OpenManyTable,
                         ::testing::Values(OpenManyCase{"TenOpenWithoutAsking", 10, false, false, 0, 10, 0},
                                           OpenManyCase{"ElevenAskAndNoStops", 11, false, false, 1, 0, 0},
                                           OpenManyCase{"ElevenAskAndYesOpens", 11, true, false, 1, 11, 0},
                                           OpenManyCase{"FailuresInOneBox", 12, true, true, 1, 12, 1},
                                           OpenManyCase{"OneFailureNamesIt", 1, false, true, 0, 1, 1}),
                         [](const ::testing::TestParamInfo<OpenManyCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
