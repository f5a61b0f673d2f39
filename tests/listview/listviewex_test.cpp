#include "listview/ListViewEx.h"
#include "listview/TextListItem.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QLocale>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <random>
#include <stdexcept>

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

std::unique_ptr<TListItem> Row(const QString& caption, QStringList subItems = {})
{
    auto item = std::make_unique<TTextListItem>();
    item->CaptionText = caption;
    item->SubItemTexts = std::move(subItems);
    return item;
}

QStringList Captions(const TListViewEx& list)
{
    QStringList out;
    for (int i = 0; i < list.ItemCount(); ++i)
        out << list.Item(i)->Caption();
    return out;
}

// Holds one entry per column, so comparing the whole vector also proves that the other columns
// show no arrow.
std::vector<TSortDirection> Arrows(const TListViewEx& list)
{
    std::vector<TSortDirection> out;
    for (int i = 0; i < list.ColumnCount(); ++i)
        out.push_back(list.HeaderArrow(i));
    return out;
}

// GoogleTest creates a new fixture object for each test, so sort state, handlers and rows set by
// one test do not reach the next.
class ListViewExTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // Dates such as 12/31/2020 and numbers such as 1,234 are read differently from locale to
        // locale, so the default is fixed before the list exists and does not depend on the
        // machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        list = std::make_unique<TListViewEx>();
        list->resize(500, 300);
        list->AddColumn("Name", 100);
        list->AddColumn("Size", 80, Qt::AlignRight);
        list->AddColumn("Kind", 80);
        // Three rows whose orders differ per column.
        list->AddItem(Row("b", {"3", "z"}));
        // The insertion order b, c, a differs from the ascending order of any column: names give
        // a, b, c, while sizes and kinds give c, a, b. A sort that did not happen therefore shows
        // up.
        list->AddItem(Row("c", {"1", "x"}));
        list->AddItem(Row("a", {"2", "y"}));
        list->show();
        // SortWith refuses to work without a window, so the tests must not start earlier. A fatal
        // failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    }

    // Clicks the middle of the section, away from the dividers, where a press would start a resize
    // instead. With the fixture's widths, column 1 begins at 100 and is 80 wide, so x is 140.
    void ClickHeader(int column)
    {
        QHeaderView* header = list->header();
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }

    // Owns the list, which in turn owns its rows. The raw TListItem pointers used in the tests are
    // valid only until Clear() or the end of the test.
    std::unique_ptr<TListViewEx> list;
};

TEST_F(ListViewExTest, FreshListClickSortsAscendingWithUpArrowOnThatColumnOnly)
{
    EXPECT_EQ(list->SortColumn(), -1);
    EXPECT_EQ(list->SortDirection(), sdNone);
    ClickHeader(2);
    EXPECT_EQ(list->SortColumn(), 2);
    EXPECT_EQ(list->SortDirection(), sdAscending);
    EXPECT_EQ(Captions(*list), QStringList({"c", "a", "b"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdNone, sdNone, sdAscending}));
    // Qt's own sort indicator has to stay off, since the arrow is reported by HeaderArrow and a
    // second one would otherwise appear in the header.
    EXPECT_FALSE(list->header()->isSortIndicatorShown());
}

TEST_F(ListViewExTest, ClicksOnTheSortColumnAlternate)
{
    ClickHeader(1);
    EXPECT_EQ(Captions(*list), QStringList({"c", "a", "b"}));
    ClickHeader(1);
    EXPECT_EQ(list->SortDirection(), sdDescending);
    // Descending sizes 3, 2, 1 belong to the rows b, a, c.
    EXPECT_EQ(Captions(*list), QStringList({"b", "a", "c"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdNone, sdDescending, sdNone}));
    ClickHeader(1);
    EXPECT_EQ(list->SortDirection(), sdAscending);
    EXPECT_EQ(Captions(*list), QStringList({"c", "a", "b"}));
}

TEST_F(ListViewExTest, FromColumnOneDescendingClicksGiveAscending)
{
    // No sort column is set yet, so this only stores the direction; the next call supplies the
    // column and sorts.
    list->SetSortDirection(sdDescending);
    list->SetSortColumn(1);
    EXPECT_EQ(Captions(*list), QStringList({"b", "a", "c"}));
    ClickHeader(1);
    EXPECT_EQ(list->SortDirection(), sdAscending);
    EXPECT_EQ(Captions(*list), QStringList({"c", "a", "b"}));

    // Column 1 is descending again before another column is clicked. The click must start column 0
    // at ascending and not carry the old direction over.
    list->SetSortDirection(sdDescending);
    ClickHeader(0);
    EXPECT_EQ(list->SortColumn(), 0);
    EXPECT_EQ(list->SortDirection(), sdAscending);
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdAscending, sdNone, sdNone}));
}

// The handler records the row order while the signal is being delivered. Seeing b, c, a there and
// a, b, c afterwards proves that listeners run before the rows move.
TEST_F(ListViewExTest, ColumnClickedComesBeforeTheSort)
{
    QStringList orderAtSignal;
    int clicked = -1;
    QObject::connect(list.get(), &TListViewEx::ColumnClicked, [&](int column) {
        clicked = column;
        orderAtSignal = Captions(*list);
    });
    ClickHeader(0);
    EXPECT_EQ(clicked, 0);
    EXPECT_EQ(orderAtSignal, QStringList({"b", "c", "a"}));
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c"}));
}

TEST_F(ListViewExTest, WithoutAutoResortSettingTheColumnOnlyMovesTheArrowButAClickSorts)
{
    // With AutoResort off, the two setters below update the sort state and the arrow but leave the
    // rows in insertion order. A header click sorts all the same.
    list->AutoResort = false;
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    EXPECT_EQ(Captions(*list), QStringList({"b", "c", "a"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdAscending, sdNone, sdNone}));
    ClickHeader(1);
    EXPECT_EQ(Captions(*list), QStringList({"c", "a", "b"}));
}

TEST_F(ListViewExTest, SettingTheCurrentDirectionSortsNothing)
{
    int comparisons = 0;
    list->OnCompare = [&](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
        ++comparisons;
        result = QString::compare(a->Caption(), b->Caption());
    };
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    ASSERT_GT(comparisons, 0);
    comparisons = 0;
    list->SetSortDirection(sdAscending);
    EXPECT_EQ(comparisons, 0);
}

TEST_F(ListViewExTest, OutOfRangeColumnIsStoredUnsortedWithoutArrow)
{
    list->SetSortDirection(sdAscending);
    // Valid indexes are 0 to 2, so 3 is the first one past the end. It is kept as given, but there
    // is nothing to sort by and no header to mark.
    list->SetSortColumn(3);
    EXPECT_EQ(list->SortColumn(), 3);
    EXPECT_EQ(Captions(*list), QStringList({"b", "c", "a"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdNone, sdNone, sdNone}));
}

TEST_F(ListViewExTest, ResortUnderNoDirectionSortsAscending)
{
    // The direction is still sdNone, so choosing a column moves no row. Resort() then sorts
    // ascending without changing the direction, which is why no arrow appears afterwards.
    list->SetSortColumn(0);
    EXPECT_EQ(Captions(*list), QStringList({"b", "c", "a"}));
    list->Resort();
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c"}));
    EXPECT_EQ(Arrows(*list), (std::vector<TSortDirection>{sdNone, sdNone, sdNone}));
}

TEST_F(ListViewExTest, OnCompareAnswersForAscendingAndTheListNegatesForDescending)
{
    list->Clear();
    list->AddItem(Row("b"));
    list->AddItem(Row("a"));
    long seenData = -99;
    // "a" before anything else, as the handler sees it.
    list->OnCompare = [&](TListViewEx* sender, const TListItem* x, const TListItem* y, long data, int& result) {
        EXPECT_EQ(sender, list.get());
        seenData = data;
        result = x->Caption() == "a" ? -1 : (y->Caption() == "a" ? 1 : 0);
    };
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    EXPECT_EQ(seenData, 0);
    EXPECT_EQ(Captions(*list), QStringList({"a", "b"}));
    list->SetSortDirection(sdDescending);
    EXPECT_EQ(Captions(*list), QStringList({"b", "a"}));
    EXPECT_EQ(list->CompareListItems(list->Item(1), list->Item(0), 0), 1);
}

TEST_F(ListViewExTest, SortWithoutAWindowDoesNothingAndSaysSo)
{
    TListViewEx hidden;
    hidden.AddColumn("Name", 100);
    hidden.AddItem(Row("b"));
    hidden.AddItem(Row("a"));
    int calls = 0;
    EXPECT_FALSE(hidden.SortWith([&](const TListItem*, const TListItem*, long) { return ++calls, 0; }, 0));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Captions(hidden), QStringList({"b", "a"}));
    EXPECT_TRUE(list->SortWith(
        [](const TListItem* a, const TListItem* b, long) { return QString::compare(a->Caption(), b->Caption()); }, 0));
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c"}));
}

TEST_F(ListViewExTest, AThrowingCompareProcedureLosesNoRowAndSaysWhy)
{
    // The comparison fails part way: no row is lost, none moves (a half
    // done sort of "equal" answers is no order), and the failure is said.
    QStringList said;
    QObject::connect(list.get(), &TListViewEx::SortFailed, [&](const QString& why) { said << why; });
    const QStringList before = Captions(*list);
    EXPECT_FALSE(list->SortWith(
        [](const TListItem* a, const TListItem*, long) -> int {
            if (a->Caption() == "c")
                throw std::runtime_error("no");
            return 1;
        },
        0));
    EXPECT_EQ(Captions(*list), before);
    EXPECT_EQ(said, QStringList({"no"}));
}

TEST_F(ListViewExTest, RowsWhoseComparisonFailsAreShownAfterTheOthersAndTheFailureIsSaidOnce)
{
    QStringList said;
    QObject::connect(list.get(), &TListViewEx::SortFailed, [&](const QString& why) { said << why; });
    list->Clear();
    bool fail = false;
    list->OnCompare = [&fail](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
        if (fail && (a->Caption().startsWith("x") || b->Caption().startsWith("x")))
            throw std::runtime_error("cannot compare");
        result = QString::compare(a->Caption(), b->Caption());
    };
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    std::vector<std::unique_ptr<TListItem>> batch;
    for (const char* c : {"b", "a", "c"})
        batch.push_back(Row(c));
    list->InsertSorted(std::move(batch));
    ASSERT_EQ(Captions(*list), QStringList({"a", "b", "c"}));
    fail = true;
    list->InsertSorted(Row("x1"));
    std::vector<std::unique_ptr<TListItem>> more;
    for (const char* c : {"x3", "x2"})
        more.push_back(Row(c));
    list->InsertSorted(std::move(more));
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c", "x1", "x3", "x2"}));
    EXPECT_EQ(said, QStringList({"cannot compare"}));
    // Sorted again once the comparison works: said again at the next failure.
    fail = false;
    EXPECT_TRUE(list->SortWith(nullptr, 0));
    EXPECT_EQ(Captions(*list), QStringList({"a", "b", "c", "x1", "x2", "x3"}));
    fail = true;
    list->InsertSorted(Row("x0"));
    EXPECT_EQ(said.size(), 2);
}

TEST_F(ListViewExTest, SelectionFollowsItsRowsThroughASort)
{
    TListItem* a = list->Item(2);
    list->SetSelected(a, true);
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    // The same pointer is now found at index 0 instead of 2, so the row object itself was moved
    // and not rebuilt. The selection has to go with the object, not stay at the old position.
    ASSERT_EQ(list->Item(0), a);
    EXPECT_EQ(list->SelCount(), 1);
    EXPECT_EQ(list->Selected(), a);
    EXPECT_TRUE(list->IsSelected(a));
    EXPECT_EQ(a->Index(), 0);
}

struct BuiltInCase {
    const char* name;
    QString first;
    QString second;
    int expected; // sign of compare(first, second), ascending; kCollation: as the locale collates
};
constexpr int kCollation = 99;
void PrintTo(const BuiltInCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface only adds GetParam(). TestWithParam would bring in a second ::testing::Test
// base next to the one inherited through the fixture.
class BuiltInComparisonTest : public ListViewExTest, public ::testing::WithParamInterface<BuiltInCase> {};

TEST_P(BuiltInComparisonTest, ComparesAsDatesNumbersOrText)
{
    const BuiltInCase& c = GetParam();
    list->Clear();
    TListItem* x = list->AddItem(Row("x", {c.first}));
    TListItem* y = list->AddItem(Row("y", {c.second}));
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(1);
    // Only the sign of a comparison carries meaning, so a result of 5 and a result of 1 count as
    // the same.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    const int expected = c.expected == kCollation ? sign(c.first.localeAwareCompare(c.second)) : c.expected;
    if (c.expected == kCollation) {
        // If the locale held both texts equal, the sign checks below would no longer show that
        // differing case is told apart.
        ASSERT_NE(expected, 0);
    }
    EXPECT_EQ(sign(list->CompareListItems(x, y, 1)), expected);
    // Swapping the arguments must flip the sign, as a sort relies on it; for equal values, -0 is
    // still 0.
    EXPECT_EQ(sign(list->CompareListItems(y, x, 1)), -expected);
    list->SetSortDirection(sdDescending);
    // The rows may have moved in the re-sort, but x and y still point to the same items, so the
    // same pair now gives the opposite sign.
    EXPECT_EQ(sign(list->CompareListItems(x, y, 1)), -expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltInComparisonTest,
    ::testing::Values(BuiltInCase{"ThousandsSeparatorNumber", "1,234 KB", "987 KB", 1},
                      BuiltInCase{"Percent", "25 %", "3 %", 1}, BuiltInCase{"NegativeNumber", "-3", "0", -1},
                      BuiltInCase{"DecimalNumber", "2.5", "2.25", 1}, BuiltInCase{"EqualNumbers", "1,000", "1000", 0},
                      BuiltInCase{"DatesNotStrings", "12/31/2020", "1/5/2021", -1},
                      BuiltInCase{"TimesNotStrings", "9:30 AM", "10:15 AM", -1},
                      BuiltInCase{"DateAndTime", "1/5/2021 9:30 AM", "1/5/2021 8:00 AM", 1},
                      BuiltInCase{"CaseDiffersNotEqual", "abc", "ABC", kCollation},
                      BuiltInCase{"Text", "apple", "banana", -1}, BuiltInCase{"NumberAgainstText", "10", "abc", -1},
                      BuiltInCase{"MissingSubItemIsEmptyText", "5", "", 1}),
    [](const ::testing::TestParamInfo<BuiltInCase>& param) { return std::string(param.param.name); });

TEST_F(ListViewExTest, MissingSubItemComparesAsEmptyText)
{
    list->Clear();
    TListItem* full = list->AddItem(Row("x", {"5", "b"}));
    // This row has no sub-item for column 2. It must compare as "", which sorts before "b", so y
    // comes first.
    TListItem* shorter = list->AddItem(Row("y", {"7"}));
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(2);
    EXPECT_GT(list->CompareListItems(full, shorter, 2), 0);
    EXPECT_EQ(Captions(*list), QStringList({"y", "x"}));
}

TEST_F(ListViewExTest, DividerDragRaisesBeginEachMoveAndEnd)
{
    std::vector<std::tuple<char, int, int>> events;
    list->OnBeginColumnResize = [&](TListViewEx*, int c, int w) { events.emplace_back('b', c, w); };
    list->OnColumnResize = [&](TListViewEx*, int c, int w) { events.emplace_back('m', c, w); };
    list->OnEndColumnResize = [&](TListViewEx*, int c, int w) { events.emplace_back('e', c, w); };

    QHeaderView* header = list->header();
    QWidget* vp = header->viewport();
    // The last pixel of column 1, close enough to the divider for a press to grab it.
    const int edge = header->sectionViewportPosition(1) + header->sectionSize(1) - 1;
    const int y = header->height() / 2;
    // Sends the events straight to the viewport, which handles them before the call returns. The
    // buttons argument is the state after the event, hence NoButton on release.
    auto send = [&](QEvent::Type type, int x, Qt::MouseButtons buttons) {
        const QPoint p(x, y);
        QMouseEvent ev(type, p, vp->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(vp, &ev);
    };
    send(QEvent::MouseButtonPress, edge, Qt::LeftButton);
    send(QEvent::MouseMove, edge + 10, Qt::LeftButton);
    send(QEvent::MouseMove, edge + 25, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, edge + 25, Qt::NoButton);

    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], std::make_tuple('b', 1, 80));
    // The width follows the distance from the press point: 80 + 10 = 90, then 80 + 25 = 105. The
    // end event repeats the last width.
    EXPECT_EQ(events[1], std::make_tuple('m', 1, 90));
    EXPECT_EQ(events[2], std::make_tuple('m', 1, 105));
    EXPECT_EQ(events[3], std::make_tuple('e', 1, 105));
    EXPECT_EQ(list->Column(1).Width, 105);

    // A plain click in the middle of a caption is no resize.
    events.clear();
    // Thirty pixels into the 100 pixel wide first column is far from both of its edges.
    const int middle = header->sectionViewportPosition(0) + 30;
    send(QEvent::MouseButtonPress, middle, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, middle, Qt::NoButton);
    EXPECT_TRUE(events.empty());
}

TEST_F(ListViewExTest, LongLineToolTipOnlyForCutOffTextAndOnlyWhileOn)
{
    list->Clear();
    list->AddItem(Row("a rather long caption that the narrow first column cannot show in full"));
    list->AddItem(Row("short"));
    const QPoint longCell = list->visualRect(list->model()->index(0, 0)).center();
    const QPoint shortCell = list->visualRect(list->model()->index(1, 0)).center();
    EXPECT_EQ(list->LongLineToolTipAt(longCell), list->Item(0)->Caption());
    EXPECT_TRUE(list->LongLineToolTipAt(shortCell).isEmpty());
    list->SetShowLongLineToolTip(false);
    EXPECT_TRUE(list->LongLineToolTipAt(longCell).isEmpty());
}

TEST_F(ListViewExTest, ToolTipEventShowsTheFullTextOnlyWhileOn)
{
    list->Clear();
    list->AddItem(Row("a rather long caption that the narrow first column cannot show in full"));
    const QPoint cell = list->visualRect(list->model()->index(0, 0)).center();
    auto ask = [&] {
        QHelpEvent help(QEvent::ToolTip, cell, list->viewport()->mapToGlobal(cell));
        QApplication::sendEvent(list->viewport(), &help);
    };
    ask();
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), list->Item(0)->Caption());
    QToolTip::hideText();
    for (int i = 0; i < 500 && QToolTip::isVisible(); ++i)
        QTest::qWait(10);
    ASSERT_FALSE(QToolTip::isVisible());
    list->SetShowLongLineToolTip(false);
    ask();
    EXPECT_FALSE(QToolTip::isVisible());
}

// Row texts are outside text (file names): the tooltip shows them as written,
// also when they look like markup.
TEST_F(ListViewExTest, ToolTipShowsMarkupLikeTextAsWritten)
{
    list->Clear();
    const QString caption = "<u>a rather long caption</u> <img src=\"x.png\"> that the narrow column cuts off";
    list->AddItem(Row(caption));
    const QPoint cell = list->visualRect(list->model()->index(0, 0)).center();
    QHelpEvent help(QEvent::ToolTip, cell, list->viewport()->mapToGlobal(cell));
    QApplication::sendEvent(list->viewport(), &help);
    ASSERT_TRUE(QToolTip::isVisible());
    const QString tip = QToolTip::text();
    QTextDocument shown;
    // A tooltip chooses between rich and plain text by this same test. Reading the tip the same
    // way yields what a user sees, whether the list escaped the caption or passed it on unchanged.
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    EXPECT_EQ(shown.toPlainText().toStdString(), caption.toStdString());
    // The tooltip is shared by the whole application, so it is hidden before other tests run.
    QToolTip::hideText();
}

// Beside the arrow the caption has less room; a caption that no longer fits
// is shortened at its end, as the header does without an arrow, rather than
// cut off at its start.
TEST_F(ListViewExTest, SortColumnCaptionBesideTheArrowIsElidedAtItsEnd)
{
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(1);
    ASSERT_EQ(list->HeaderArrow(1), sdAscending);
    const QString full = list->Column(1).Caption;
    const QFontMetrics metrics(list->header()->font());
    // Makes sure that the caption surely fits at width 200, whatever font the machine uses.
    ASSERT_LT(metrics.horizontalAdvance(full), 40);
    // 200 leaves ample room beside the arrow, while 30 and 20 are too narrow for the whole
    // caption.
    for (const int width : {200, 30, 20}) {
        list->SetColumnWidth(1, width);
        const QString shown = list->HeaderCaption(1);
        if (width == 200) {
            EXPECT_EQ(shown.toStdString(), full.toStdString()) << width;
        } else {
            EXPECT_NE(shown.toStdString(), full.toStdString()) << width;
            // U+2026 is the single ellipsis character. An empty result is accepted as well, for
            // widths where not even the ellipsis fits.
            EXPECT_TRUE(shown.isEmpty() || shown.endsWith(QChar(0x2026))) << width << " " << shown.toStdString();
            EXPECT_LE(metrics.horizontalAdvance(shown), width) << width;
        }
    }
    // Without the arrow the header draws the caption itself.
    EXPECT_EQ(list->HeaderCaption(0).toStdString(), list->Column(0).Caption.toStdString());
}

TEST_F(ListViewExTest, RowColourAndTransparency)
{
    static_cast<TTextListItem*>(list->Item(0))->Colour = QColor(0, 0, 128);
    const QModelIndex idx = list->model()->index(0, 1);
    EXPECT_EQ(idx.data(Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 128));
    EXPECT_FALSE(list->model()->index(1, 0).data(Qt::ForegroundRole).isValid());
    EXPECT_TRUE(idx.data(Qt::BackgroundRole).isValid());
    list->SetTransparentItems(true);
    EXPECT_FALSE(idx.data(Qt::BackgroundRole).isValid());
    EXPECT_EQ(list->model()->index(0, 1).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
              Qt::AlignRight);
}

// Random rows with many ties; the comparison reads an integer caption.
TEST_F(ListViewExTest, SortedInsertMatchesAFullSort)
{
    for (TSortDirection direction : {sdAscending, sdDescending}) {
        list->Clear();
        list->OnCompare = [](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
            result = a->Caption().toInt() - b->Caption().toInt();
        };
        list->SetSortDirection(direction);
        list->SetSortColumn(0);
        std::mt19937 rng(direction);
        std::uniform_int_distribution<int> value(0, 200);
        std::uniform_int_distribution<int> batch(1, 40);
        std::vector<int> all;
        while (all.size() < 2000) {
            const int n = batch(rng);
            std::vector<std::unique_ptr<TListItem>> items;
            for (int i = 0; i < n; ++i) {
                all.push_back(value(rng));
                items.push_back(Row(QString::number(all.back())));
            }
            if (n % 3 == 0)
                for (auto& item : items)
                    list->InsertSorted(std::move(item));
            else
                list->InsertSorted(std::move(items));
        }
        std::sort(all.begin(), all.end());
        if (direction == sdDescending)
            std::reverse(all.begin(), all.end());
        ASSERT_EQ(list->ItemCount(), static_cast<int>(all.size()));
        for (int i = 0; i < list->ItemCount(); ++i) {
            ASSERT_EQ(list->Item(i)->Caption().toInt(), all[static_cast<std::size_t>(i)]) << "row " << i;
            ASSERT_EQ(list->Item(i)->Index(), i);
        }
    }
}

TEST_F(ListViewExTest, BatchInsertWithACompareThatIsNoOrderKeepsEveryRow)
{
    list->Clear();
    std::mt19937 rng(11);
    list->OnCompare = [&rng](TListViewEx*, const TListItem*, const TListItem*, long, int& result) {
        // Gives -1, 0 or 1 at random. The cast comes before the subtraction because 0 - 1 in
        // unsigned arithmetic would wrap around.
        result = static_cast<int>(rng() % 3) - 1;
    };
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    QStringList expected;
    std::vector<std::unique_ptr<TListItem>> first, second;
    for (int i = 0; i < 300; ++i) {
        expected << QString::number(i);
        (i < 100 ? first : second).push_back(Row(QString::number(i)));
    }
    // The first 100 rows enter an empty list; the next 200 have to be merged into rows already
    // there.
    list->InsertSorted(std::move(first));
    list->InsertSorted(std::move(second));
    QStringList captions = Captions(*list);
    // Both lists are sorted as text, so "10" comes before "2" in each. Only the set of rows is
    // compared, since a random comparison defines no order.
    std::sort(captions.begin(), captions.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(captions, expected);
    for (int i = 0; i < list->ItemCount(); ++i)
        ASSERT_EQ(list->Item(i)->Index(), i);
}

TEST_F(ListViewExTest, BatchInsertKeepsTheSelectionOnItsRows)
{
    list->Clear();
    list->OnCompare = [](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
        result = a->Caption().toInt() - b->Caption().toInt();
    };
    list->SetSortDirection(sdAscending);
    list->SetSortColumn(0);
    list->InsertSorted(Row("10"));
    TListItem* twenty = list->InsertSorted(Row("20"));
    list->SetSelected(twenty, true);
    std::vector<std::unique_ptr<TListItem>> batch;
    for (const char* v : {"15", "5", "25", "12"})
        batch.push_back(Row(v));
    list->InsertSorted(std::move(batch));
    EXPECT_EQ(Captions(*list), QStringList({"5", "10", "12", "15", "20", "25"}));
    EXPECT_EQ(list->SelCount(), 1);
    EXPECT_EQ(list->Selected(), twenty);
    EXPECT_EQ(twenty->Index(), 4);
}

// Where a batch lands decides how the list tells its view: rows that all go
// behind the old ones are only appended (no layout change, which would make
// the view look at every row again); any other batch is placed in one layout
// change. Either way the order is the sorted one, every row knows its
// position, and the selected and current rows stay on their rows.
TEST_F(ListViewExTest, BatchInsertWhereverItLandsKeepsOrderPositionsSelectionAndCurrentRow)
{
    struct Case {
        const char* what;
        std::vector<int> batch;
        bool layoutChange;
    };
    const Case cases[] = {
        {"all behind the old rows", {95, 100, 120}, false},
        {"ties with the last old row go behind it", {90, 90}, false},
        {"all in front", {1, 2, 3}, true},
        {"interleaved", {5, 25, 25, 45, 85, 200}, true},
        {"a single row goes straight to its place", {55}, false},
    };
    for (const Case& c : cases) {
        list->Clear();
        list->OnCompare = [](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
            result = a->Caption().toInt() - b->Caption().toInt();
        };
        list->SetSortDirection(sdAscending);
        list->SetSortColumn(0);
        std::vector<std::unique_ptr<TListItem>> old;
        for (int v = 10; v <= 90; v += 10)
            old.push_back(Row(QString::number(v)));
        list->InsertSorted(std::move(old));
        TListItem* thirty = list->Item(2);
        TListItem* eighty = list->Item(7);
        list->SetSelected(thirty, true);
        list->SetSelected(eighty, true);
        list->selectionModel()->setCurrentIndex(list->model()->index(7, 0), QItemSelectionModel::NoUpdate);

        std::vector<int> expected;
        for (int v = 10; v <= 90; v += 10)
            expected.push_back(v);
        std::vector<std::unique_ptr<TListItem>> batch;
        for (int v : c.batch) {
            batch.push_back(Row(QString::number(v)));
            expected.push_back(v);
        }
        std::sort(expected.begin(), expected.end());
        QSignalSpy layouts(list->model(), &QAbstractItemModel::layoutChanged);
        QSignalSpy inserts(list->model(), &QAbstractItemModel::rowsInserted);
        list->InsertSorted(std::move(batch));

        EXPECT_EQ(layouts.count(), c.layoutChange ? 1 : 0) << c.what;
        EXPECT_EQ(inserts.count(), 1) << c.what;
        ASSERT_EQ(list->ItemCount(), static_cast<int>(expected.size())) << c.what;
        for (int i = 0; i < list->ItemCount(); ++i) {
            EXPECT_EQ(list->Item(i)->Caption().toInt(), expected[static_cast<std::size_t>(i)])
                << c.what << ", row " << i;
            EXPECT_EQ(list->Item(i)->Index(), i) << c.what;
        }
        EXPECT_EQ(list->SelCount(), 2) << c.what;
        EXPECT_TRUE(list->IsSelected(thirty)) << c.what;
        EXPECT_TRUE(list->IsSelected(eighty)) << c.what;
        EXPECT_EQ(list->currentIndex().row(), eighty->Index()) << c.what;
        EXPECT_EQ(list->Item(list->currentIndex().row())->Caption(), QStringLiteral("80")) << c.what;
    }
}

// A row asked for its position after later batches moved it answers where
// it stands now, and so do the commands that go by it.
TEST_F(ListViewExTest, ARowKnowsWhereItStandsAfterLaterBatchesMovedIt)
{
    list->Clear();
    list->OnCompare = [](TListViewEx*, const TListItem* a, const TListItem* b, long, int& result) {
        result = a->Caption().toInt() - b->Caption().toInt();
    };
    list->SetSortDirection(sdDescending);
    list->SetSortColumn(0);
    TListItem* fifty = list->InsertSorted(Row("50"));
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<TListItem>> batch;
        for (int v = 0; v < 4; ++v)
            batch.push_back(Row(QString::number(60 + round * 10 + v))); // all in front of 50
        list->InsertSorted(std::move(batch));
    }
    EXPECT_EQ(fifty->Index(), 12);
    EXPECT_EQ(list->Item(12), fifty);
    list->SetSelected(fifty, true);
    EXPECT_EQ(list->Selected(), fifty);
    EXPECT_TRUE(list->selectionModel()->isRowSelected(12, {}));
    static_cast<TTextListItem*>(fifty)->CaptionText = QStringLiteral("fifty");
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    list->ItemChanged(fifty);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 12);
    EXPECT_EQ(list->model()->index(12, 0).data().toString(), QStringLiteral("fifty"));
}

// The keys of a report list: Home and End go to the first and last row,
// Down to the next row; left and right leave the current row where it is.
TEST_F(ListViewExTest, HomeEndAndArrowKeysMoveByRows)
{
    list->setFocus();
    list->selectionModel()->setCurrentIndex(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    struct Step {
        Qt::Key key;
        int row;
    };
    const Step steps[] = {
        {Qt::Key_End, 2}, {Qt::Key_Home, 0}, {Qt::Key_Down, 1}, {Qt::Key_Right, 1}, {Qt::Key_Left, 1}};
    for (const Step& step : steps) {
        QTest::keyClick(list.get(), step.key);
        EXPECT_EQ(list->currentIndex().row(), step.row) << "after key " << step.key;
        EXPECT_TRUE(list->selectionModel()->isRowSelected(step.row, {})) << "after key " << step.key;
    }
}

// Rows are one line high, the icon's or the font's, and no row header shows.
TEST_F(ListViewExTest, RowsAreOfOneHeightWithoutARowHeader)
{
    list->AddItem(Row("d", {"4", "w"}));
    const int height = list->visualRect(list->model()->index(0, 0)).height();
    EXPECT_GE(height, std::max(16, list->fontMetrics().height()));
    EXPECT_LE(height, std::max(16, list->fontMetrics().height()) + 8);
    for (int i = 1; i < list->ItemCount(); ++i)
        EXPECT_EQ(list->visualRect(list->model()->index(i, 0)).height(), height);
    EXPECT_FALSE(list->verticalHeader()->isVisible());
    EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).left(), 0);
}

} // namespace

namespace {

// Uses a list of its own, so it has to set up the application itself. A font set by the caller
// stays while the switch is off, and turning it on replaces that font with the system's general
// one.
TEST(ListViewExFont, ExplorerFontOnlyWhenSwitchedOn)
{
    App();
    TListViewEx list;
    QFont odd(QStringLiteral("Courier"), 23);
    list.setFont(odd);
    list.SetUseExplorerFontSettings(false);
    EXPECT_EQ(list.font().pointSize(), 23);
    list.SetUseExplorerFontSettings(true);
    EXPECT_TRUE(list.UseExplorerFontSettings());
    EXPECT_EQ(list.font(), QFontDatabase::systemFont(QFontDatabase::GeneralFont));
}

} // namespace
