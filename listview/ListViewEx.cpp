/*
 * Implements a flat, sortable multi-column list on top of QTreeView. The model owns the row items
 * in display order, and each item caches its own position, which lookups and selection rely on, so
 * whatever reorders rows must renumber them. A header click sets the direction and column, then
 * runs one merge sort through the remembered comparison procedure, after which the selection is
 * mapped to the new positions and the arrow moves. Inserting into sorted position uses the same
 * comparison, so it relies on the rows already being in that order. Mouse events on the header
 * viewport are watched separately, to tell a column drag by the user from a width set by code.
 */
#include "listview/ListViewEx.h"

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTextDocument>
#include <QTime>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

using TRowCompare = std::function<int(const TListItem*, const TListItem*)>;

// Stable merge sort that stays in bounds whatever the compare procedure
// answers (a user's procedure need not be a strict weak order, which the
// standard sorts require).
void SortRows(std::vector<std::unique_ptr<TListItem>>& rows, const TRowCompare& compare)
{
    // Bottom-up merge: runs of 1, 2, 4 and so on are merged pairwise from rows into tmp. With 5
    // rows the passes use widths 1, 2 and 4. During a pass, slots already merged are null, so
    // compare has to work from the two items it is given and not look rows up in the vector being
    // sorted.
    const std::size_t n = rows.size();
    std::vector<std::unique_ptr<TListItem>> tmp(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are capped at n, so a last run without a partner gets mid == hi == n and
            // is copied over unchanged.
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            // The right-hand row goes first only when it is strictly less. On a tie the left one
            // wins, which is what makes the sort stable.
            while (i < mid && j < hi)
                tmp[k++] = compare(rows[j].get(), rows[i].get()) < 0 ? std::move(rows[j++]) : std::move(rows[i++]);
            while (i < mid)
                tmp[k++] = std::move(rows[i++]);
            while (j < hi)
                tmp[k++] = std::move(rows[j++]);
        }
        // After the swap rows holds the longer runs, and tmp holds moved-from null pointers that
        // the next pass overwrites.
        rows.swap(tmp);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The model: the rows in display order, nothing else. Sorting and inserting
// happen here so that persistent indexes (the selection, the current row)
// follow their rows.

class TListModel final : public QAbstractTableModel {
public:
    // The model keeps a plain back pointer to the list for its palette, icons and transparency
    // flag. The list owns the model, so the pointer outlives every use made here.
    explicit TListModel(TListViewEx* list) : list_(list) {}

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // Zero below a valid parent tells the tree view that rows have no children.
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(columns.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Only the row is checked against the data; a column past the row's sub-items is handled
        // by CellText, which answers with an empty string.
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const TListItem& item = *rows[static_cast<std::size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return CellText(item, index.column());
        case Qt::ForegroundRole:
            // An invalid colour means the item has none of its own, and the empty answer leaves
            // the view's normal text colour in force.
            if (item.TextColor.isValid())
                return item.TextColor;
            return {};
        case Qt::BackgroundRole:
            if (list_->TransparentItems())
                return {};
            return list_->palette().brush(QPalette::Base);
        case Qt::DecorationRole:
            // Only the first column carries an icon. A negative ImageIndex or an unset icon
            // function gives none.
            if (index.column() == 0 && item.ImageIndex >= 0 && list_->iconFor_)
                return list_->iconFor_(item.ImageIndex);
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(AlignmentOf(index.column()) | Qt::AlignVCenter);
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
            return {};
        if (role == Qt::DisplayRole)
            return columns[static_cast<std::size_t>(section)].Caption;
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(AlignmentOf(section) | Qt::AlignVCenter);
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    }

    static QString CellText(const TListItem& item, int column)
    {
        if (column <= 0)
            return item.Caption;
        // Column 0 is the caption, so column 1 reads SubItems[0], column 2 reads SubItems[1] and
        // so on. A row may have fewer sub-items than the list has columns; the missing cells read
        // as empty.
        const auto sub = static_cast<qsizetype>(column - 1);
        return sub < item.SubItems.size() ? item.SubItems.at(sub) : QString();
    }

    Qt::Alignment AlignmentOf(int column) const
    {
        if (column < 0 || column >= columnCount())
            return Qt::AlignLeft;
        return columns[static_cast<std::size_t>(column)].Alignment;
    }

    void AddColumn(TListColumn column)
    {
        // New columns go at the end, so first and last inserted section are both the old count.
        // The begin and end calls must enclose the change to the vector, or the header's section
        // count would disagree with the model.
        const int at = columnCount();
        beginInsertColumns({}, at, at);
        columns.push_back(std::move(column));
        endInsertColumns();
    }

    // Restores the rule that rows[i]->index_ == i from the given position on. Rows before it must
    // still be numbered correctly.
    void Renumber(std::size_t from)
    {
        for (std::size_t i = from; i < rows.size(); ++i)
            rows[i]->index_ = static_cast<int>(i);
    }

    TListItem* Insert(int at, std::unique_ptr<TListItem> item)
    {
        // Out-of-range positions are pulled to the nearest end: with 10 rows, -5 inserts at 0 and
        // 99 appends at 10. The item itself must not be null.
        at = std::clamp(at, 0, rowCount());
        item->owner_ = list_;
        // The raw pointer stays good after the move and after later sorts, because the vector
        // shifts only the owning pointers and not the items themselves.
        TListItem* raw = item.get();
        beginInsertRows({}, at, at);
        rows.insert(rows.begin() + at, std::move(item));
        Renumber(static_cast<std::size_t>(at));
        endInsertRows();
        return raw;
    }

    // New rows, already in their final order among themselves, each with the
    // position among the old rows before which it goes (non-decreasing).
    // They are appended in one notification and then moved into place in one
    // layout change, so the old rows' persistent indexes are moved, not lost.
    void Merge(std::vector<std::unique_ptr<TListItem>> items, const std::vector<int>& before)
    {
        if (items.empty())
            return;
        // Worked example for the steps below: old rows A B C, new rows X Y Z with before = {1, 1,
        // 3}. Appending gives A B C X Y Z, and the layout change turns that into A X Y B C Z. The
        // vector before must have one entry per new item, each between 0 and the old row count.
        const int oldCount = rowCount();
        const int added = static_cast<int>(items.size());
        beginInsertRows({}, oldCount, oldCount + added - 1);
        for (auto& item : items) {
            item->owner_ = list_;
            item->index_ = static_cast<int>(rows.size());
            rows.push_back(std::move(item));
        }
        endInsertRows();

        // Only the rows from the first insertion point on move; the persistent
        // indexes (selection, current row) are mapped from the insertion
        // points alone, not by a pass over the whole list.
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // The smallest insertion point; rows above it keep both place and number. In the example
        // it is 1, so A is left alone.
        const auto first = static_cast<std::size_t>(before.front());
        std::vector<std::unique_ptr<TListItem>> tail;
        tail.reserve(rows.size() - first);
        std::size_t oldIt = first;
        // Ahead of each new row, the old rows that belong before it are moved to the tail. In the
        // example X and Y go in at once, then B and C, then Z.
        for (int k = 0; k < added; ++k) {
            while (static_cast<int>(oldIt) < before[static_cast<std::size_t>(k)])
                tail.push_back(std::move(rows[oldIt++]));
            tail.push_back(std::move(rows[static_cast<std::size_t>(oldCount + k)]));
        }
        // Old rows behind the last insertion point follow in their existing order.
        while (static_cast<int>(oldIt) < oldCount)
            tail.push_back(std::move(rows[oldIt++]));
        // The slots cut off here are already empty, as their rows were all moved to tail, so no
        // item is destroyed.
        rows.resize(first);
        for (auto& row : tail)
            rows.push_back(std::move(row));

        // Taken after layoutAboutToBeChanged, because that signal is where the selection model and
        // views save their state as persistent indexes.
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex& idx : from) {
            const int r = idx.row();
            int now = -1;
            // Counts the insertion points at or before the old row. In the example B was row 1,
            // two entries of {1, 1, 3} are not above 1, and it lands on row 3.
            if (r >= 0 && r < oldCount) // an old row moves down by the new rows before it
                now = r + static_cast<int>(std::upper_bound(before.begin(), before.end(), r) - before.begin());
            else if (r >= oldCount && r < oldCount + added) // a new row: its place among the old ones
                now = before[static_cast<std::size_t>(r - oldCount)] + (r - oldCount);
            to.append(now >= 0 ? index(now, idx.column()) : QModelIndex());
        }
        changePersistentIndexList(from, to);
        Renumber(first);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    void Sort(const TRowCompare& compare)
    {
        // The signal has to come before any row moves, so that the selection is recorded against
        // the old positions.
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        SortRows(rows, compare);
        FinishLayoutChange();
    }

    void Clear()
    {
        // A reset drops all persistent indexes, and with them the selection and current row. The
        // items are destroyed, so pointers obtained earlier from Item or AddItem must not be used
        // afterwards.
        beginResetModel();
        rows.clear();
        endResetModel();
    }

    void RowChanged(int row)
    {
        Q_EMIT dataChanged(index(row, 0), index(row, std::max(0, columnCount() - 1)));
    }

    std::vector<std::unique_ptr<TListItem>> rows;
    std::vector<TListColumn> columns; // widths live in the header

private:
    // Before the reorder every row still carries its old position in index_.
    void FinishLayoutChange()
    {
        const QModelIndexList from = persistentIndexList();
        // Inverts the cached numbers into a table from old row to new row. If the sorted rows
        // carry old numbers 2, 0, 1, the table becomes {1, 2, 0}: old row 0 is now at 1, old row 1
        // at 2 and old row 2 at 0.
        std::vector<int> newRowOfOld(rows.size(), -1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int old = rows[i]->index_;
            if (old >= 0 && old < static_cast<int>(rows.size()))
                newRowOfOld[static_cast<std::size_t>(old)] = static_cast<int>(i);
        }
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex& idx : from) {
            const int row = idx.row() >= 0 && idx.row() < static_cast<int>(newRowOfOld.size())
                ? newRowOfOld[static_cast<std::size_t>(idx.row())]
                : -1;
            to.append(row >= 0 ? index(row, idx.column()) : QModelIndex());
        }
        changePersistentIndexList(from, to);
        // Must stay behind the mapping above, which still needs the old numbers.
        Renumber(0);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    TListViewEx* list_;
};

// ---------------------------------------------------------------------------
// The header: the platform header, plus an arrow to the right of the sort
// column's caption. The header's own sort indicator stays off.

namespace {

// The arrow's size and its distance from the caption. Together they take 12 pixels off the right
// of the label in LayOut, and paintSection places the arrow within that room.
constexpr int kArrowSize = 8;
constexpr int kArrowGap = 4;

// 8 × 8, mid-grey triangle: rows 1 to 4 hold 2, 4, 6, 8 pixels (up) or
// 8, 6, 4, 2 (down), centred; everything else shows the header behind it.
QImage MakeArrow(bool up)
{
    QImage img(kArrowSize, kArrowSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    for (int r = 0; r < 4; ++r) {
        const int count = up ? 2 * (r + 1) : 8 - 2 * r;
        // Centres the row of pixels: a count of 2 starts at x = 3, a count of 8 at x = 0.
        const int first = (kArrowSize - count) / 2;
        for (int x = first; x < first + count; ++x)
            img.setPixelColor(x, r + 1, QColor(128, 128, 128));
    }
    return img;
}

} // namespace

// Asks the list on every paint which arrow a section carries and keeps no sort state of its own,
// so a change of arrow needs only a repaint. Sections without an arrow are left entirely to
// QHeaderView.
class TListHeader final : public QHeaderView {
public:
    explicit TListHeader(TListViewEx* list) : QHeaderView(Qt::Horizontal, list), list_(list)
    {
        upArrow_ = MakeArrow(true);
        downArrow_ = MakeArrow(false);
    }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        const TSortDirection arrow = list_->HeaderArrow(logicalIndex);
        if (arrow == sdNone) {
            QHeaderView::paintSection(painter, rect, logicalIndex);
            return;
        }
        // The section background and the label are drawn separately, so that the label can be
        // confined to the room left of the arrow.
        painter->save();
        QStyleOptionHeader opt;
        QRect label;
        LayOut(logicalIndex, rect, opt, label);
        style()->drawControl(QStyle::CE_HeaderSection, &opt, painter, this);

        QStyleOptionHeader textOpt = opt;
        textOpt.rect = label;
        style()->drawControl(QStyle::CE_HeaderLabel, &textOpt, painter, this);

        // Finds where the caption ends, by alignment, so that the arrow stands next to the text. A
        // left-aligned caption 40 pixels wide in a label starting at x = 10 ends at 50, which puts
        // the arrow at 54.
        const int textWidth = std::min(opt.fontMetrics.horizontalAdvance(opt.text), label.width());
        int textEnd = label.left() + textWidth;
        if (opt.textAlignment & Qt::AlignRight)
            textEnd = label.right();
        else if (opt.textAlignment & Qt::AlignHCenter)
            textEnd = label.center().x() + textWidth / 2;
        const QPoint at(textEnd + kArrowGap, rect.center().y() - kArrowSize / 2);
        // In a section too narrow for the arrow, the clip keeps it from being painted over the
        // neighbouring section.
        painter->setClipRect(rect);
        painter->drawImage(at, arrow == sdAscending ? upArrow_ : downArrow_);
        painter->restore();
    }

public:
    // The caption as drawn beside the arrow in a section of the given size.
    QString CaptionBesideArrow(int logicalIndex) const
    {
        QStyleOptionHeader opt;
        QRect label;
        LayOut(logicalIndex, QRect(0, 0, sectionSize(logicalIndex), height()), opt, label);
        return opt.text;
    }

private:
    // The section's style options and the room its caption has left of the
    // arrow. The caption is shortened at its end to that room: the style
    // would otherwise cut a right-aligned caption off at its start.
    void LayOut(int logicalIndex, const QRect& rect, QStyleOptionHeader& opt, QRect& label) const
    {
        // The general options come first and the section's own caption and alignment after them.
        // The rectangle must be set before the style is asked for the label area, which it derives
        // from it.
        initStyleOption(&opt);
        initStyleOptionForIndex(&opt, logicalIndex);
        opt.rect = rect;
        // With an indicator set, the style would draw its own arrow or keep room for it in
        // addition to the one painted here.
        opt.sortIndicator = QStyleOptionHeader::None;
        label = style()->subElementRect(QStyle::SE_HeaderLabel, &opt, this);
        label.setRight(label.right() - (kArrowSize + kArrowGap));
        // The label's width can turn negative once the arrow's room is taken off a narrow section,
        // hence the lower limit of 0.
        opt.text = opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, std::max(0, label.width()));
    }

    TListViewEx* list_;
    QImage upArrow_;
    QImage downArrow_;
};

// ---------------------------------------------------------------------------

int TListItem::Index() const
{
    // An item not yet given to a list has no position and answers -1, whatever its cached number
    // holds.
    return owner_ ? index_ : -1;
}

TListViewEx::TListViewEx(QWidget* parent) : QTreeView(parent), model_(std::make_unique<TListModel>(this))
{
    // The built-in comparison is the default procedure, so Resort and CompareForSort have one to
    // call before SortWith has ever been given another.
    compareProc_ = [this](const TListItem* a, const TListItem* b, long data) { return CompareListItems(a, b, data); };

    // The header is a child of the view, which deletes it; header_ is only a reference for later
    // calls.
    header_ = new TListHeader(this);
    setHeader(header_);
    header_->setStretchLastSection(false);
    // A column may be as narrow as its owner sets it, down to 0 (hidden in effect).
    header_->setMinimumSectionSize(0);
    header_->setSectionsMovable(false);
    header_->setHighlightSections(false);
    // Mouse events go to the header's viewport and not to the header itself, so the filter that
    // detects column drags has to be installed there.
    header_->viewport()->installEventFilter(this);
    connect(header_, &QHeaderView::sectionClicked, this, [this](int section) { ColClick(section); });
    connect(header_, &QHeaderView::sectionResized, this, &TListViewEx::SectionResized);

    setModel(model_.get());
    // The view's own sorting would switch the header's indicator back on and
    // sort through the model; the list sorts itself.
    setSortingEnabled(false);
    // QHeaderView emits sectionClicked only while its sections are clickable. Without this,
    // ColClick would not be reached from the header.
    header_->setSectionsClickable(true);
    header_->setSortIndicatorShown(false);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets the view take one row's height for all rows instead of measuring each, which matters in
    // long lists. It requires that rows really have equal heights.
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setIconSize(QSize(16, 16));
}

TListViewEx::~TListViewEx()
{
    // Saving comes before the model is detached, because without a model the header has no
    // sections and so no widths left.
    if (AutoSaveSettings)
        SaveSettings();
    // The view must let go of the model before the model goes.
    setModel(nullptr);
}

// Columns ------------------------------------------------------------------

int TListViewEx::ColumnCount() const
{
    return model_->columnCount();
}

TListColumn TListViewEx::Column(int index) const
{
    // An index out of range yields a default column rather than an error.
    if (index < 0 || index >= ColumnCount())
        return {};
    // Returns a copy whose width is read from the header, because a drag by the user changes only
    // the header and not the stored column.
    TListColumn c = model_->columns[static_cast<std::size_t>(index)];
    c.Width = header_->sectionSize(index);
    return c;
}

void TListViewEx::AddColumn(const QString& caption, int width, Qt::Alignment alignment)
{
    // The order matters: the model must have the column before the header has a section to resize,
    // and arrows_ must have one entry per column, the new one without an arrow.
    model_->AddColumn(TListColumn{caption, width, alignment});
    arrows_.resize(static_cast<std::size_t>(ColumnCount()), sdNone);
    header_->resizeSection(ColumnCount() - 1, width);
}

void TListViewEx::SetColumnWidth(int index, int width)
{
    if (index >= 0 && index < ColumnCount())
        header_->resizeSection(index, width);
}

// Rows ---------------------------------------------------------------------

int TListViewEx::ItemCount() const
{
    return model_->rowCount();
}

TListItem* TListViewEx::Item(int index) const
{
    // The pointer returned remains owned by the list. Callers may edit the item but must not
    // delete it.
    if (index < 0 || index >= ItemCount())
        return nullptr;
    return model_->rows[static_cast<std::size_t>(index)].get();
}

TListItem* TListViewEx::AddItem(std::unique_ptr<TListItem> item)
{
    // Appends regardless of the sort order; InsertSorted is the one that looks for the proper
    // place.
    return model_->Insert(ItemCount(), std::move(item));
}

TListItem* TListViewEx::InsertItem(int index, std::unique_ptr<TListItem> item)
{
    return model_->Insert(index, std::move(item));
}

int TListViewEx::CompareForSort(const TListItem* a, const TListItem* b) const
{
    // The same procedure Resort hands to SortWith.
    if (OnCompare)
        return CompareListItems(a, b, sortColumn_);
    // Gives the order the rows were last sorted in. The binary searches in InsertSorted depend on
    // that: under a different comparison they would find meaningless positions.
    return compareProc_ ? compareProc_(a, b, sortColumn_) : CompareListItems(a, b, sortColumn_);
}

TListItem* TListViewEx::InsertSorted(std::unique_ptr<TListItem> item)
{
    // Set before the search so that a comparison procedure asking the new item for its Owner()
    // already gets this list.
    item->owner_ = this;
    const auto& rows = model_->rows;
    const TListItem* probe = item.get();
    // Finds the first row that sorts after the new one, so a tie goes behind its equals: adding d
    // to b, d, d, f gives position 3.
    const auto it = std::upper_bound(rows.begin(), rows.end(), probe,
                                     [this](const TListItem* p, const std::unique_ptr<TListItem>& r) {
                                         return CompareForSort(p, r.get()) < 0;
                                     });
    return model_->Insert(static_cast<int>(it - rows.begin()), std::move(item));
}

void TListViewEx::InsertSorted(std::vector<std::unique_ptr<TListItem>> items)
{
    if (items.empty())
        return;
    // A single row needs no reordering of old rows, so it takes the plain insertion instead of the
    // append and layout change in Merge.
    if (items.size() == 1) {
        InsertSorted(std::move(items.front()));
        return;
    }
    for (auto& item : items)
        item->owner_ = this;
    // Batch order first (stable, in arrival order for ties), then each row's
    // place among the old rows; a row goes after the old rows it ties with.
    SortRows(items, [this](const TListItem* a, const TListItem* b) { return CompareForSort(a, b); });
    const auto& rows = model_->rows;
    std::vector<int> before(items.size());
    // Since the batch is sorted, each search can start where the last one ended, which also makes
    // the positions non-decreasing as Merge requires. Old rows 10, 20, 30 and new rows 15, 20, 40
    // give before = {1, 2, 3}.
    auto lo = rows.begin();
    for (std::size_t k = 0; k < items.size(); ++k) {
        const TListItem* probe = items[k].get();
        lo = std::upper_bound(lo, rows.end(), probe,
                              [this](const TListItem* p, const std::unique_ptr<TListItem>& r) {
                                  return CompareForSort(p, r.get()) < 0;
                              });
        before[k] = static_cast<int>(lo - rows.begin());
    }
    model_->Merge(std::move(items), before);
}

void TListViewEx::ItemChanged(TListItem* item)
{
    // To be called after editing an item's fields, since the model cannot notice that by itself.
    // It only announces the new content; the row keeps its place even if the change affects the
    // sort order. Items of other lists and null are ignored.
    if (item && item->owner_ == this && item->index_ >= 0 && item->index_ < ItemCount())
        model_->RowChanged(item->index_);
}

void TListViewEx::Clear()
{
    model_->Clear();
}

// Selection ----------------------------------------------------------------

int TListViewEx::SelCount() const
{
    return static_cast<int>(selectionModel()->selectedRows().size());
}

TListItem* TListViewEx::Selected() const
{
    // selectedRows() promises no order, so the topmost row is searched for. With nothing selected
    // first stays -1, and Item turns that into null.
    int first = -1;
    for (const QModelIndex& idx : selectionModel()->selectedRows())
        if (first < 0 || idx.row() < first)
            first = idx.row();
    return Item(first);
}

bool TListViewEx::IsSelected(const TListItem* item) const
{
    // The owner is checked first, because another list's item could have a position that is valid
    // here too and would report the wrong row.
    if (!item || item->owner_ != this || item->index_ < 0 || item->index_ >= ItemCount())
        return false;
    return selectionModel()->isRowSelected(item->index_, {});
}

void TListViewEx::SetSelected(TListItem* item, bool selected)
{
    if (!item || item->owner_ != this || item->index_ < 0 || item->index_ >= ItemCount())
        return;
    // Adds or removes this one row and leaves the rest of the selection as it is. The Rows flag
    // widens the single index in column 0 to the whole row.
    selectionModel()->select(model_->index(item->index_, 0),
                             (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect)
                                 | QItemSelectionModel::Rows);
}

void TListViewEx::SelectAll()
{
    // Without a row or a column there is no valid corner index to span the selection from.
    if (ItemCount() == 0 || ColumnCount() == 0)
        return;
    selectionModel()->select(QItemSelection(model_->index(0, 0), model_->index(ItemCount() - 1, 0)),
                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TListViewEx::ClearSelection()
{
    selectionModel()->clearSelection();
}

// Sort state ---------------------------------------------------------------

void TListViewEx::SetSortColumn(int column)
{
    // The column is stored even when it is out of range; sorting then simply does not happen.
    sortColumn_ = column;
    if (column >= 0 && column < ColumnCount() && sortDirection_ != sdNone && AutoResort)
        Resort();
    // Every column is visited, so the former sort column loses its arrow as the new one gains it.
    for (int i = 0; i < ColumnCount(); ++i)
        UpdateSortArrow(i, sortDirection_);
}

void TListViewEx::SetSortDirection(TSortDirection direction)
{
    // Setting the present direction again costs no sort.
    if (direction == sortDirection_)
        return;
    sortDirection_ = direction;
    if (direction != sdNone)
        SetSortColumn(sortColumn_);
}

void TListViewEx::ColClick(int column)
{
    // A second click on the ascending sort column turns it to descending; any other click sorts
    // ascending. Three clicks on column 2 give ascending, descending, ascending, and a click on
    // column 3 starts at ascending again.
    sortDirection_ = (sortDirection_ == sdAscending && column == sortColumn_) ? sdDescending : sdAscending;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Restores the cursor when the function is left, also when a slot or handler throws. An
    // override cursor that is not popped would stay for the whole application.
    struct RestoreCursor {
        ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
    } restore;
    // Emitted before the sort: receivers see the new direction but still the previous sort column,
    // and get the clicked column as the argument.
    Q_EMIT ColumnClicked(column);
    SetSortColumn(column);
    // With AutoResort on, SetSortColumn has already sorted. This covers the other case, so a click
    // on the header sorts once either way.
    if (!AutoResort && sortColumn_ >= 0)
        Resort();
    viewport()->update();
    header_->viewport()->update();
}

void TListViewEx::Resort()
{
    // A set OnCompare handler takes precedence over a procedure given earlier to SortWith;
    // CompareListItems is what calls it.
    if (OnCompare)
        SortWith([this](const TListItem* a, const TListItem* b, long data) { return CompareListItems(a, b, data); },
                 sortColumn_);
    else
        SortWith(compareProc_, sortColumn_);
}

bool TListViewEx::SortWith(TLVCompare compareProc, long data)
{
    // The procedure is remembered for later calls of Resort and InsertSorted; an empty one means
    // the last one is used again. Its answer is taken as it is, so a custom procedure must take
    // account of SortDirection itself.
    if (compareProc)
        compareProc_ = compareProc;
    // Until the widget has been created the rows stay as they are, and false tells the caller that
    // no sort took place. The procedure has been stored by then all the same.
    if (!testAttribute(Qt::WA_WState_Created))
        return false;
    const TLVCompare& proc = compareProc_;
    // A failing comparison counts as equal: the rows must all come back.
    model_->Sort([&](const TListItem* a, const TListItem* b) {
        try {
            return proc ? proc(a, b, data) : CompareListItems(a, b, data);
        } catch (...) {
            return 0;
        }
    });
    return true;
}

// Built-in comparison --------------------------------------------------------

namespace {

// The first separator character of a locale format ("dd.MM.yyyy" → ".").
QChar SeparatorOf(const QString& format)
{
    // Letters are format fields, and quotes enclose literal text, so neither can be the separator.
    // A format without one gives a null QChar, which TryParseDateTime takes as unable to recognise
    // that part.
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    return {};
}

QStringList DateFormats(const QLocale& locale)
{
    QStringList formats;
    // Each locale format is followed by its twin with the other year length, so that "dd.MM.yy"
    // also brings in "dd.MM.yyyy" and both ways of writing a year are read.
    for (QLocale::FormatType type : {QLocale::ShortFormat, QLocale::LongFormat}) {
        const QString f = locale.dateFormat(type);
        formats << f;
        if (f.contains(QLatin1String("yyyy")))
            formats << QString(f).replace(QLatin1String("yyyy"), QLatin1String("yy"));
        else if (f.contains(QLatin1String("yy")))
            formats << QString(f).replace(QLatin1String("yy"), QLatin1String("yyyy"));
    }
    return formats;
}

QStringList TimeFormats(const QLocale& locale)
{
    QStringList formats;
    for (QLocale::FormatType type : {QLocale::ShortFormat, QLocale::LongFormat}) {
        const QString f = locale.timeFormat(type);
        formats << f;
        // A format without seconds gets a second form with them: "HH:mm" adds "HH:mm:ss".
        if (!f.contains(QLatin1Char('s')))
            formats << QString(f).replace(QLatin1String("mm"), QLatin1String("mm:ss"));
    }
    return formats;
}

// What the comparison reads from the locale. A sort compares thousands of
// times with one locale, so this is worked out again only when it changes.
struct TLocaleFormats {
    QLocale locale;
    QChar dateSeparator;
    QChar timeSeparator;
    QStringList dateFormats;
    QStringList timeFormats;
    QString group;
    QString decimal;
};

const TLocaleFormats& CurrentFormats()
{
    // One cache per thread, so no lock is needed. The reference returned is good until a later
    // call on the same thread finds a different default locale and replaces the contents.
    thread_local std::optional<TLocaleFormats> cached;
    const QLocale locale;
    if (!cached || cached->locale != locale) {
        cached = TLocaleFormats{locale,
                                SeparatorOf(locale.dateFormat(QLocale::ShortFormat)),
                                SeparatorOf(locale.timeFormat(QLocale::ShortFormat)),
                                DateFormats(locale),
                                TimeFormats(locale),
                                locale.groupSeparator(),
                                locale.decimalPoint()};
    }
    return *cached;
}

bool TryParseNumber(const QString& text, const TLocaleFormats& formats, double& value)
{
    QString s = text;
    // Only the text before the first blank counts, which lets sizes with a unit compare as
    // numbers. A leading blank leaves nothing and the text is not a number.
    const qsizetype blank = s.indexOf(QLatin1Char(' '));
    if (blank >= 0)
        s.truncate(blank);
    // Group separators must go before the decimal sign is replaced. With "." for groups and ","
    // for decimals, "1.234,5 KB" becomes "1234,5" and then "1234.5"; the other order would make
    // the two signs indistinguishable.
    if (!formats.group.isEmpty())
        s.remove(formats.group);
    if (!formats.decimal.isEmpty() && formats.decimal != QLatin1String("."))
        s.replace(formats.decimal, QLatin1String("."));
    static const QRegularExpression number(
        QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)"));
    if (!number.match(s).hasMatch())
        return false;
    bool ok = false;
    value = QLocale::c().toDouble(s, &ok);
    return ok;
}

QDate ReadDate(const QString& text, const TLocaleFormats& formats)
{
    // The formats are tried in list order and the first that fits decides. An invalid date means
    // that none did.
    for (const QString& f : formats.dateFormats) {
        const QDate d = formats.locale.toDate(text, f);
        if (d.isValid())
            return d;
    }
    return {};
}

QTime ReadTime(const QString& text, const TLocaleFormats& formats)
{
    for (const QString& f : formats.timeFormats) {
        const QTime t = formats.locale.toTime(text, f);
        if (t.isValid())
            return t;
    }
    return {};
}

// Days since 30 December 1899, the fraction being the time of day.
double DayNumber(const QDate& date)
{
    // 31 December 1899 gives 1 and 1 January 1900 gives 2; earlier dates are negative.
    return static_cast<double>(date.toJulianDay() - QDate(1899, 12, 30).toJulianDay());
}
double DayFraction(const QTime& time)
{
    // 06:00 gives 0.25 and 18:00 gives 0.75. The result stays below 1, so adding it to a day
    // number never reaches the next day.
    return time.msecsSinceStartOfDay() / 86400000.0;
}

bool TryParseDateTime(const QString& text, const TLocaleFormats& formats, double& value)
{
    value = 0;
    const QChar dateSep = formats.dateSeparator;
    const QChar timeSep = formats.timeSeparator;
    bool hasDate = false;
    // A single date separator is not enough, since it may be a decimal point: with ".", "1.5" is
    // left to the number test, while "1.5.2024" has two and "5." ends in one, so both are tried as
    // dates.
    if (!dateSep.isNull()) {
        const qsizetype first = text.indexOf(dateSep);
        if (first >= 0)
            hasDate = first == text.size() - 1 || text.indexOf(dateSep, first + 1) >= 0;
    }
    const bool hasTime = !timeSep.isNull() && text.contains(timeSep);
    // A quick way out for plain text and numbers, which spares them the much slower attempts with
    // every format.
    if (!hasDate && !hasTime)
        return false;
    const QString s = text.trimmed();
    if (hasDate && hasTime) {
        // The date and the time are separated by the first blank after the date.
        for (qsizetype split = s.indexOf(QLatin1Char(' ')); split > 0; split = s.indexOf(QLatin1Char(' '), split + 1)) {
            // Both halves must parse at the same split. Date formats may contain blanks
            // themselves, so a failed split moves on to the next blank. "3/5/2024 2:30 PM"
            // succeeds at the first one, with "2:30 PM" as the time.
            const QDate d = ReadDate(s.left(split), formats);
            const QTime t = ReadTime(s.mid(split + 1).trimmed(), formats);
            if (d.isValid() && t.isValid()) {
                value = DayNumber(d) + DayFraction(t);
                return true;
            }
        }
        return false;
    }
    // Text that merely looks like a date, such as "1.234.567" with grouped digits, fails here and
    // is then tried as a number by CompareListItems.
    if (hasDate) {
        const QDate d = ReadDate(s, formats);
        if (!d.isValid())
            return false;
        value = DayNumber(d);
        return true;
    }
    const QTime t = ReadTime(s, formats);
    if (!t.isValid())
        return false;
    value = DayFraction(t);
    return true;
}

int Sign(double v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

} // namespace

int TListViewEx::CompareListItems(const TListItem* a, const TListItem* b, long data) const
{
    if (!a || !b)
        return 0;
    try {
        // The settings come from the list that owns the first item; an item without an owner is
        // compared by this list's settings.
        TListViewEx* list = a->Owner() ? a->Owner() : const_cast<TListViewEx*>(this);
        if (list->OnCompare) {
            int result = 0;
            // The handler answers as for ascending order, and the descending case is reversed
            // here. A handler that reversed its answer too would cancel that out.
            list->OnCompare(list, a, b, data, result);
            return list->SortDirection() == sdDescending ? -result : result;
        }
        // The built-in comparison goes by the list's sort column; data is passed on only to
        // OnCompare.
        const int c = list->SortColumn();
        const QString t1 = TListModel::CellText(*a, c);
        const QString t2 = TListModel::CellText(*b, c);
        const TLocaleFormats& formats = CurrentFormats();
        int result = 0;
        double v1 = 0, v2 = 0;
        // Both cells must parse the same way to be compared by value: 9 sorts before 10 as
        // numbers, but a pair such as "12" and "n/a" is compared as text. Dates are tried first,
        // then numbers.
        if (TryParseDateTime(t1, formats, v1) && TryParseDateTime(t2, formats, v2))
            result = Sign(v1 - v2);
        else if (TryParseNumber(t1, formats, v1) && TryParseNumber(t2, formats, v2))
            result = v1 < v2 ? -1 : (v1 > v2 ? 1 : 0);
        else
            result = Sign(QString::localeAwareCompare(t1, t2));
        // Reversing the sign leaves 0 as it is, so ties keep their existing order in both
        // directions.
        return list->SortDirection() == sdDescending ? -result : result;
    } catch (...) {
        return 0;
    }
}

// Arrows, fonts, drawing -------------------------------------------------------

TSortDirection TListViewEx::HeaderArrow(int column) const
{
    if (column < 0 || column >= static_cast<int>(arrows_.size()))
        return sdNone;
    return arrows_[static_cast<std::size_t>(column)];
}

QString TListViewEx::HeaderCaption(int column) const
{
    if (column < 0 || column >= ColumnCount())
        return {};
    // Without an arrow the full caption is returned; with one, the possibly shortened text that
    // the header really draws.
    if (HeaderArrow(column) == sdNone)
        return model_->columns[static_cast<std::size_t>(column)].Caption;
    return header_->CaptionBesideArrow(column);
}

void TListViewEx::UpdateSortArrow(int column, TSortDirection direction)
{
    if (column < 0 || column >= static_cast<int>(arrows_.size()))
        return;
    // Whatever direction is passed in, only the sort column can show an arrow; for the others this
    // comes out as sdNone.
    const TSortDirection shown = (direction != sdNone && column == sortColumn_) ? direction : sdNone;
    // The header is repainted only on a real change, because this is also called on every resize
    // of the view and every release of the left button on the header.
    if (arrows_[static_cast<std::size_t>(column)] != shown) {
        arrows_[static_cast<std::size_t>(column)] = shown;
        header_->viewport()->update();
    }
}

void TListViewEx::SetUseExplorerFontSettings(bool on)
{
    useExplorerFont_ = on;
    if (on)
        setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
}

void TListViewEx::SetTransparentItems(bool on)
{
    // The model asks for this flag whenever a cell's background is requested, so a repaint is all
    // that is needed.
    transparentItems_ = on;
    viewport()->update();
}

void TListViewEx::SetSmallImages(std::function<QIcon(int)> iconFor)
{
    iconFor_ = std::move(iconFor);
    viewport()->update();
}

void TListViewEx::Loaded()
{
    if (AutoSaveSettings)
        LoadSettings();
}

void TListViewEx::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    UpdateSortArrow(sortColumn_, sortDirection_);
}

QString TListViewEx::LongLineToolTipAt(const QPoint& viewportPos) const
{
    if (!showLongLineToolTip_)
        return {};
    const QModelIndex idx = indexAt(viewportPos);
    if (!idx.isValid())
        return {};
    const QString text = idx.data(Qt::DisplayRole).toString();
    if (text.isEmpty())
        return {};
    QStyleOptionViewItem opt;
    // Rebuilds the options a cell is painted with, so that the style can say how much room the
    // text gets. The icon has to be included, as it takes its share of the cell.
    initViewItemOption(&opt);
    opt.rect = visualRect(idx);
    opt.index = idx;
    opt.features |= QStyleOptionViewItem::HasDisplay;
    opt.text = text;
    if (!idx.data(Qt::DecorationRole).isNull())
        opt.features |= QStyleOptionViewItem::HasDecoration;
    const QRect textRect = style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, this);
    // The style insets the text by this much on both sides. With a frame margin of 2 it is 3, so a
    // 100 pixel text area holds up to 94 pixels before a tooltip is needed.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    if (fontMetrics().horizontalAdvance(text) <= textRect.width() - 2 * margin)
        return {};
    return text;
}

bool TListViewEx::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = LongLineToolTipAt(help->pos());
        if (text.isEmpty()) {
            // Removes a tip still showing from another cell when the one now under the mouse has
            // nothing to show.
            QToolTip::hideText();
            event->ignore();
        } else {
            // Row texts are file names and such: never read as markup.
            const QString shown = Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap)
                                                            : text;
            // The cell's rectangle makes the tip vanish as soon as the mouse leaves that cell.
            QToolTip::showText(help->globalPos(), shown, viewport(), visualRect(indexAt(help->pos())));
        }
        return true;
    }
    return QTreeView::viewportEvent(event);
}

// Column resize events --------------------------------------------------------

void TListViewEx::DoBeginColumnResize(int columnIndex, int columnWidth)
{
    if (OnBeginColumnResize)
        OnBeginColumnResize(this, columnIndex, columnWidth);
}

void TListViewEx::DoEndColumnResize(int columnIndex, int columnWidth)
{
    if (OnEndColumnResize)
        OnEndColumnResize(this, columnIndex, columnWidth);
}

void TListViewEx::DoColumnResize(int columnIndex, int columnWidth)
{
    if (OnColumnResize)
        OnColumnResize(this, columnIndex, columnWidth);
}

int TListViewEx::HeaderItemToColumn(int itemIndex) const
{
    // A valid section finds its own caption at its own position and returns directly, so columns
    // that share a caption are still told apart.
    const QString text = model_->headerData(itemIndex, Qt::Horizontal, Qt::DisplayRole).toString();
    if (itemIndex >= 0 && itemIndex < ColumnCount() && model_->columns[static_cast<std::size_t>(itemIndex)].Caption == text)
        return itemIndex;
    for (int i = 0; i < ColumnCount(); ++i)
        if (model_->columns[static_cast<std::size_t>(i)].Caption == text)
            return i;
    return -1;
}

// The section whose divider lies under x (header viewport coordinates), as
// the header itself decides where a drag resizes instead of clicking.
int TListViewEx::HeaderHandleAt(int x) const
{
    const int visual = header_->visualIndexAt(x);
    if (visual < 0)
        return -1;
    const int logical = header_->logicalIndex(visual);
    const int pos = header_->sectionViewportPosition(logical);
    // Example with a grip of 4 and sections at 0 to 99 and 100 to 199: x = 102 is just right of
    // the divider and belongs to section 0, x = 197 belongs to section 1, and x = 150 is on no
    // divider.
    const int grip = style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header_);
    const bool atLeft = x < pos + grip;
    const bool atRight = x > pos + header_->sectionSize(logical) - grip;
    int section = -1;
    if (atLeft) {
        // Near its left edge a section's divider resizes the section before it. Hidden ones are
        // skipped, and left of the first visible section there is nothing to resize, so the answer
        // stays -1.
        for (int v = visual - 1; v >= 0; --v) {
            const int l = header_->logicalIndex(v);
            if (!header_->isSectionHidden(l)) {
                section = l;
                break;
            }
        }
    } else if (atRight) {
        section = logical;
    }
    // Sections whose size the user cannot drag report no handle, so no resize events are raised
    // for them.
    if (section >= 0 && header_->sectionResizeMode(section) != QHeaderView::Interactive)
        return -1;
    return section;
}

bool TListViewEx::eventFilter(QObject* watched, QEvent* event)
{
    // The filter only observes: events still go on to the base class, and the header does its own
    // clicking and resizing.
    if (watched == header_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                // The filter sees the press before the header does, so the begin event carries the
                // width from before the drag. From here until the release, resizingSection_ marks
                // the drag as in progress.
                resizingSection_ = HeaderHandleAt(me->position().toPoint().x());
                if (resizingSection_ >= 0)
                    DoBeginColumnResize(HeaderItemToColumn(resizingSection_), header_->sectionSize(resizingSection_));
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                if (resizingSection_ >= 0) {
                    // The mark is cleared before the handler runs, so a width the handler sets
                    // itself is not reported as part of the drag.
                    const int section = resizingSection_;
                    resizingSection_ = -1;
                    DoEndColumnResize(HeaderItemToColumn(section), header_->sectionSize(section));
                }
                // The end of a click or a drag on the header: the arrow follows.
                UpdateSortArrow(sortColumn_, sortDirection_);
            }
            break;
        }
        default:
            break;
        }
    }
    return QTreeView::eventFilter(watched, event);
}

void TListViewEx::SectionResized(int logicalIndex, int /*oldSize*/, int newSize)
{
    // The header signals every change of width, including those made by AddColumn and
    // SetColumnWidth. Only changes of the section being dragged are passed on to OnColumnResize.
    if (resizingSection_ >= 0 && logicalIndex == resizingSection_)
        DoColumnResize(HeaderItemToColumn(logicalIndex), newSize);
}
