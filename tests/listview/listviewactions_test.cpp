// The copy command: the list's text form, the enabling rule shared by the
// list commands, and the clipboard.
#include "listview/ListViewActions.h"
#include "support/ListFixtures.h"
#include "support/TestApplication.h"
#include "listview/ListViewEx.h"

#include <QApplication>
#include <QClipboard>
#include <QTreeView>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

using densora::test::AddResultColumns;
using densora::test::AddRow;

// Fills small in-memory lists and checks three steps that build on each other: turning a list into
// text, choosing the list an action works on, and putting that list's text on the clipboard. An
// action gets its list from SetListView or adopts one offered through UpdateTarget;
// UpdateFromFocus applies the same rule to whatever the active window offers. Executing the copy
// then uses the held list, whatever target is passed in. The environment is registered during
// static initialisation, ahead of the first test, because the widgets need a QApplication;
// googletest takes ownership of it and deletes it.
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new densora::test::TestApplicationEnvironment);

const QString Tab = QStringLiteral("\t");

// ---- ListViewToText --------------------------------------------------------

TEST(ListViewToText, EmptyListGivesCaptionLineOrNothing)
{
    TListViewEx list;
    AddResultColumns(list);
    // The caption line ends in CR LF even when no rows follow. Without the header an empty list
    // gives no text at all, not a blank line.
    EXPECT_EQ(ListViewToText(&list, true, Tab, QString()), QStringLiteral("Name\tSize\tCompresed\tRatio\r\n"));
    EXPECT_EQ(ListViewToText(&list, false, Tab, QString()), QString());
}

TEST(ListViewToText, NullListGivesEmptyText)
{
    // The header is requested here, yet a null list yields not even a line break.
    EXPECT_EQ(ListViewToText(nullptr, true, Tab, QString()), QString());
}

TEST(ListViewToText, ResultRowsAsTabSeparatedLines)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("Windows"),
           {QStringLiteral("1,234 KB"), QStringLiteral("987 KB"), QStringLiteral("20 %")});
    AddRow(list, QStringLiteral("notes.txt"), {QStringLiteral("4 KB"), QStringLiteral("4 KB"), QStringLiteral("0 %")});
    EXPECT_EQ(ListViewToText(&list, true, Tab, QString()), QStringLiteral("Name\tSize\tCompresed\tRatio\r\n"
                                                                          "Windows\t1,234 KB\t987 KB\t20 %\r\n"
                                                                          "notes.txt\t4 KB\t4 KB\t0 %\r\n"));
}

TEST(ListViewToText, ZeroWidthColumnsAreIncluded)
{
    TListViewEx list;
    list.AddColumn(QStringLiteral("Name"), 100);
    // Width 0 hides the column on screen only; its caption and its sub-item still take their place
    // in the text, which keeps the fields aligned with the header.
    list.AddColumn(QStringLiteral("Hidden"), 0);
    list.AddColumn(QStringLiteral("Size"), 60);
    AddRow(list, QStringLiteral("a"), {QStringLiteral("h"), QStringLiteral("1 KB")});
    EXPECT_EQ(ListViewToText(&list, true, Tab, QString()), QStringLiteral("Name\tHidden\tSize\r\na\th\t1 KB\r\n"));
}

TEST(ListViewToText, RowsCarryTheirOwnNumberOfSubItems)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("short"), {QStringLiteral("1 KB")});
    AddRow(list, QStringLiteral("bare"));
    AddRow(list, QStringLiteral("long"),
           {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")});
    // No trailing separators for the short rows; every sub-item of the long one.
    EXPECT_EQ(ListViewToText(&list, false, Tab, QString()),
              QStringLiteral("short\t1 KB\r\nbare\r\nlong\t1\t2\t3\t4\t5\r\n"));
}

TEST(ListViewToText, NothingIsEscaped)
{
    TListViewEx list;
    list.AddColumn(QStringLiteral("Na\tme"), 100);
    list.AddColumn(QStringLiteral("Size"), 60);
    AddRow(list, QStringLiteral("two\r\nlines"), {QStringLiteral("say \"hi\"")});
    // A tab in a caption shifts the following fields of its line.
    EXPECT_EQ(ListViewToText(&list, true, Tab, QString()),
              QStringLiteral("Na\tme\tSize\r\ntwo\r\nlines\tsay \"hi\"\r\n"));
    // Quote and separator are put around and between fields, never doubled inside.
    EXPECT_EQ(ListViewToText(&list, true, QStringLiteral(";"), QStringLiteral("\"")),
              QStringLiteral("\"Na\tme\";\"Size\"\r\n\"two\r\nlines\";\"say \"hi\"\"\r\n"));
}

TEST(ListViewToText, RowsFollowTheCurrentSortOrder)
{
    TListViewEx list;
    list.AddColumn(QStringLiteral("Name"), 100);
    list.AddColumn(QStringLiteral("Size"), 60);
    AddRow(list, QStringLiteral("b"), {QStringLiteral("2")});
    AddRow(list, QStringLiteral("c"), {QStringLiteral("3")});
    AddRow(list, QStringLiteral("a"), {QStringLiteral("1")});
    list.OnCompare = [](TListViewEx*, const TListItem* x, const TListItem* y, long, int& result) {
        result = QString::compare(x->Caption(), y->Caption());
    };
    list.show(); // the list sorts only once it has a window
    list.SetSortDirection(sdDescending);
    list.SetSortColumn(0);
    list.Resort();
    EXPECT_EQ(ListViewToText(&list, false, Tab, QString()), QStringLiteral("c\t3\r\nb\t2\r\na\t1\r\n"));
    list.SetSortDirection(sdAscending);
    list.Resort();
    EXPECT_EQ(ListViewToText(&list, false, Tab, QString()), QStringLiteral("a\t1\r\nb\t2\r\nc\t3\r\n"));
}

// ---- Constructors ------------------------------------------------------------

TEST(ListViewActions, CaptionsAndHintsOfEachClass)
{
    // The hints of the classes differ in places only by a capital letter, and the comparisons are
    // exact, so each class has to keep its own wording.
    const TListViewAction action;
    EXPECT_EQ(action.text(), QString());
    EXPECT_EQ(action.Hint(), QStringLiteral("Copy the list content to the Clipboard"));

    const TListViewExport exporter;
    EXPECT_EQ(exporter.text(), QStringLiteral("&Copy List to Clipboard"));
    EXPECT_EQ(exporter.Hint(), QStringLiteral("Copy the list Content to the Clipboard"));
    // These defaults produce the plain form used by the copy tests: a caption line, tabs between
    // fields and no quotes.
    EXPECT_TRUE(exporter.IncludeHeader);
    EXPECT_EQ(exporter.Separator, Tab);
    EXPECT_EQ(exporter.Quote, QString());

    const TListViewCopy copy;
    EXPECT_EQ(copy.text(), QStringLiteral("&Copy List to Clipboard"));
    EXPECT_EQ(copy.Hint(), QStringLiteral("Copy the list content to the clipboard"));
    EXPECT_EQ(copy.ListView(), nullptr);
    // A new action is enabled although it holds no list; it takes an update without a usable list
    // to disable it.
    EXPECT_TRUE(copy.isEnabled());

    const TListViewPrint print;
    EXPECT_EQ(print.text(), QStringLiteral("&Print List"));
    EXPECT_EQ(print.Hint(), QStringLiteral("Print the contents of this list"));
    EXPECT_EQ(print.toolTip(), QStringLiteral("Print the contents of this list"));
}

// ---- Target rules ----------------------------------------------------------

TEST(ListViewActions, HandlesListViewsOnly)
{
    TListViewCopy action;
    TListViewEx list;
    QTreeView otherView;
    QObject plain;
    // The type alone decides: this list has neither columns nor rows and is still accepted.
    // Whether it is worth adopting is settled later, in UpdateTarget.
    EXPECT_TRUE(action.HandlesTarget(&list));
    EXPECT_FALSE(action.HandlesTarget(&otherView));
    EXPECT_FALSE(action.HandlesTarget(&plain));
    EXPECT_FALSE(action.HandlesTarget(nullptr));
    // Whatever ListView holds.
    action.SetListView(&list);
    EXPECT_FALSE(action.HandlesTarget(&otherView));
}

TEST(ListViewActions, NoListOnOfferDisablesAnActionWithoutList)
{
    TListViewCopy action;
    // Confirms the starting state, so that the disabled state below can only come from the update.
    ASSERT_TRUE(action.isEnabled());
    action.UpdateFromFocus(); // no window is active: nothing on offer
    EXPECT_FALSE(action.isEnabled());
    EXPECT_EQ(action.ListView(), nullptr);
}

TEST(ListViewActions, EmptyListIsNotAdopted)
{
    TListViewCopy action;
    TListViewEx empty;
    // Columns do not count as content; without a row the list is refused and the action is
    // disabled.
    AddResultColumns(empty);
    action.UpdateTarget(&empty);
    EXPECT_FALSE(action.isEnabled());
    EXPECT_EQ(action.ListView(), nullptr);
}

TEST(ListViewActions, ListWithRowsIsAdoptedAndStaysEnabledWhenEmptied)
{
    TListViewCopy action;
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("a"));
    // Disabled by hand first, so the enabled state afterwards shows that UpdateTarget switched it
    // on.
    action.setEnabled(false);
    action.UpdateTarget(&list);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ListView(), &list);

    // Rows matter only at the moment of adoption. Once held, the list keeps the action enabled
    // even when it is emptied and offered again.
    list.Clear();
    action.UpdateTarget(&list);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ListView(), &list);

    // Another list on offer, empty or not, does not replace the adopted one.
    TListViewEx other;
    AddRow(other, QStringLiteral("b"));
    action.UpdateTarget(&other);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ListView(), &list);
}

TEST(ListViewActions, ListGivenByTheFormKeepsTheActionEnabled)
{
    TListViewPrint action;
    TListViewEx list;
    TListViewEx emptyTarget;
    // A list set directly skips the test for rows: it is empty here, and so is the target on
    // offer, yet the action is enabled and keeps its list.
    action.SetListView(&list);
    action.setEnabled(false);
    action.UpdateTarget(&emptyTarget);
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ListView(), &list);
    action.setEnabled(false);
    // The held list also outweighs an update from the focus, which would disable an action that
    // has none.
    action.UpdateFromFocus();
    EXPECT_TRUE(action.isEnabled());
}

TEST(ListViewActions, DestroyedListIsForgotten)
{
    TListViewCopy action;
    {
        // The inner block destroys the list while the action still holds it. ListView() must then
        // return null rather than a pointer to a dead object.
        TListViewEx list;
        AddRow(list, QStringLiteral("a"));
        action.UpdateTarget(&list);
        ASSERT_EQ(action.ListView(), &list);
    }
    EXPECT_EQ(action.ListView(), nullptr);
    // With the list gone the rule starts over: an empty list is not adopted.
    TListViewEx empty;
    action.UpdateTarget(&empty);
    EXPECT_FALSE(action.isEnabled());
    EXPECT_EQ(action.ListView(), nullptr);
}

TEST(ListViewActions, FocusedListOfTheActiveWindowIsOffered)
{
    QWidget window;
    // Created on the heap because the window, as its parent, deletes it.
    auto* list = new TListViewEx(&window);
    AddResultColumns(*list);
    AddRow(*list, QStringLiteral("a"));
    window.show();
    QApplication::setActiveWindow(&window);
    list->setFocus();
    // The offer depends on the active window, which the platform may not grant; the test is then
    // skipped, since a failure would say nothing about the action.
    if (QApplication::activeWindow() != &window)
        GTEST_SKIP() << "the offscreen platform did not activate the window";

    TListViewCopy action;
    EXPECT_EQ(action.OfferedTarget(), list);
    action.UpdateFromFocus();
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.ListView(), list);
}

// ---- Clipboard -------------------------------------------------------------

TEST(ListViewCopy, PutsTheListTextOnTheClipboard)
{
    TListViewEx list;
    AddResultColumns(list);
    AddRow(list, QStringLiteral("Größe.txt"),
           {QStringLiteral("12 KB"), QStringLiteral("4 KB"), QStringLiteral("67 %")});
    TListViewCopy action;
    action.SetListView(&list);
    QApplication::clipboard()->setText(QStringLiteral("before"));

    action.trigger();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Name\tSize\tCompresed\tRatio\r\nGröße.txt\t12 KB\t4 KB\t67 %\r\n"));
}

TEST(ListViewCopy, CopiesItsOwnListNotTheTarget)
{
    TListViewEx list;
    list.AddColumn(QStringLiteral("Name"), 100);
    AddRow(list, QStringLiteral("mine"));
    TListViewEx target;
    target.AddColumn(QStringLiteral("Other"), 100);
    AddRow(target, QStringLiteral("theirs"));
    TListViewCopy action;
    action.SetListView(&list);
    // With the header off, the expected text is the single row, "mine" and its line break; a
    // caption or the other list's row would show at once.
    action.IncludeHeader = false;

    action.ExecuteTarget(&target);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("mine\r\n"));
}

TEST(ListViewCopy, WithoutListTheClipboardIsLeftAlone)
{
    QApplication::clipboard()->setText(QStringLiteral("keep me"));
    TListViewCopy action;
    TListViewEx target;
    // The target is no substitute for a missing list: nothing is copied, and the clipboard is not
    // even cleared.
    action.ExecuteTarget(&target);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("keep me"));
}

} // namespace
