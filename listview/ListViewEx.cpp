#include "listview/ListViewEx.h"

#include "listview/ListCompare.h"
#include "listview/ListHeader.h"
#include "listview/ListModel.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <functional>
#include <unordered_map>

int TListItem::Index() const
{
    return owner_ ? owner_->model_->IndexOf(this) : -1;
}

TListViewEx::TListViewEx(QWidget* parent) : QTableView(parent), model_(std::make_unique<TListModel>(this))
{
    compareProc_ = [this](const TListItem* a, const TListItem* b, long sortData) {
        return CompareListItems(a, b, sortData);
    };

    header_ = new TListHeader(this);
    setHorizontalHeader(header_);
    header_->setStretchLastSection(false);
    // A column may be as narrow as its owner sets it, down to 0 (hidden in effect).
    header_->setMinimumSectionSize(0);
    header_->setSectionsMovable(false);
    header_->setHighlightSections(false);
    header_->viewport()->installEventFilter(this);
    connect(header_, &QHeaderView::sectionClicked, this, [this](int section) { ColClick(section); });
    connect(header_, &QHeaderView::sectionResized, this, &TListViewEx::SectionResized);

    setModel(model_.get());
    // The view's own sorting would switch the header's indicator back on and
    // sort through the model; the list sorts itself.
    setSortingEnabled(false);
    header_->setSectionsClickable(true);
    header_->setSortIndicatorShown(false);
    header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QHeaderView* rowHeader = verticalHeader();
    rowHeader->hide();
    rowHeader->setMinimumSectionSize(1);
    rowHeader->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setIconSize(QSize(16, 16));
    UpdateRowHeight();
}

void TListViewEx::UpdateRowHeight()
{
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameVMargin, nullptr, this) + 1;
    verticalHeader()->setDefaultSectionSize(std::max(iconSize().height(), fontMetrics().height()) + 2 * margin);
}

QModelIndex TListViewEx::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    switch (cursorAction) {
    case MoveHome:
    case MoveEnd:
        return QTableView::moveCursor(cursorAction, modifiers | Qt::ControlModifier);
    case MoveLeft:
    case MoveRight:
        horizontalScrollBar()->triggerAction(cursorAction == MoveLeft ? QAbstractSlider::SliderSingleStepSub
                                                                      : QAbstractSlider::SliderSingleStepAdd);
        return currentIndex();
    default:
        return QTableView::moveCursor(cursorAction, modifiers);
    }
}

void TListViewEx::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        UpdateRowHeight();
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

namespace {

constexpr char kUnknownFailure[] = "the comparison failed";

// Stable merge sort of row pointers (as the model sorts its rows): ties keep
// their order. What the comparison throws leaves the copy unfinished, never
// the rows.
void StableSortPointers(std::vector<const TListItem*>& v,
                        const std::function<int(const TListItem*, const TListItem*)>& compare)
{
    const std::size_t n = v.size();
    std::vector<const TListItem*> tmp(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                tmp[k++] = compare(v[j], v[i]) < 0 ? v[j++] : v[i++];
            while (i < mid)
                tmp[k++] = v[i++];
            while (j < hi)
                tmp[k++] = v[j++];
        }
        v.swap(tmp);
    }
}

// Puts items in the order of the pointers in order (the same items).
void ApplyOrder(std::vector<std::unique_ptr<TListItem>>& items, const std::vector<const TListItem*>& order)
{
    std::unordered_map<const TListItem*, std::size_t> at;
    at.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        at.emplace(items[i].get(), i);
    std::vector<std::unique_ptr<TListItem>> sorted;
    sorted.reserve(items.size());
    for (const TListItem* p : order)
        sorted.push_back(std::move(items[at.at(p)]));
    items.swap(sorted);
}

} // namespace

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
    item->owner_ = this;
    const auto& rows = model_->rows;
    const TListItem* probe = item.get();
    int at = static_cast<int>(rows.size());
    try {
        const auto it = std::upper_bound(
            rows.begin(), rows.end(), probe,
            [this](const TListItem* p, const std::unique_ptr<TListItem>& r) { return CompareForSort(p, r.get()) < 0; });
        at = static_cast<int>(it - rows.begin());
    } catch (const std::exception& e) {
        // Its place cannot be found: the row is shown after the others.
        NoteSortFailure(e.what());
    } catch (...) {
        NoteSortFailure(kUnknownFailure);
    }
    return model_->Insert(at, std::move(item));
}

void TListViewEx::InsertSorted(std::vector<std::unique_ptr<TListItem>> items)
{
    if (items.empty())
        return;
    if (items.size() == 1) {
        InsertSorted(std::move(items.front()));
        return;
    }
    for (auto& item : items)
        item->owner_ = this;
    // Batch order first (stable, in arrival order for ties), then each row's
    // place among the old rows; a row goes after the old rows it ties with.
    const auto& rows = model_->rows;
    std::vector<int> before(items.size(), static_cast<int>(rows.size()));
    try {
        // The order is found on a copy of the pointers first: a comparison
        // that fails part way must not lose rows.
        std::vector<const TListItem*> order;
        order.reserve(items.size());
        for (const auto& item : items)
            order.push_back(item.get());
        StableSortPointers(order, [this](const TListItem* a, const TListItem* b) { return CompareForSort(a, b); });
        std::vector<int> at(items.size());
        auto lo = rows.begin();
        for (std::size_t k = 0; k < order.size(); ++k) {
            lo = std::upper_bound(lo, rows.end(), order[k],
                                  [this](const TListItem* p, const std::unique_ptr<TListItem>& r) {
                                      return CompareForSort(p, r.get()) < 0;
                                  });
            at[k] = static_cast<int>(lo - rows.begin());
        }
        ApplyOrder(items, order);
        before = std::move(at);
    } catch (const std::exception& e) {
        // No place can be found for them: they are shown after the others,
        // in the order they came.
        NoteSortFailure(e.what());
    } catch (...) {
        NoteSortFailure(kUnknownFailure);
    }
    model_->Merge(std::move(items), before);
}

void TListViewEx::ItemChanged(TListItem* item)
{
    const int at = model_->IndexOf(item);
    if (at >= 0)
        model_->RowChanged(at);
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
    const int at = model_->IndexOf(item);
    return at >= 0 && selectionModel()->isRowSelected(at, {});
}

void TListViewEx::SetSelected(TListItem* item, bool selected)
{
    const int at = model_->IndexOf(item);
    if (at < 0)
        return;
    selectionModel()->select(model_->index(at, 0),
                             (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                 QItemSelectionModel::Rows);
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
    if (OnCompare)
        SortWith(
            [this](const TListItem* a, const TListItem* b, long sortData) { return CompareListItems(a, b, sortData); },
            sortColumn_);
    else
        SortWith(compareProc_, sortColumn_);
}

bool TListViewEx::SortWith(TLVCompare compareProc, long sortData)
{
    if (compareProc)
        compareProc_ = compareProc;
    if (!testAttribute(Qt::WA_WState_Created))
        return false;
    const TLVCompare& proc = compareProc_;
    // The new order is found on a copy of the pointers, and the rows are
    // moved only when every comparison has answered: a failing one leaves
    // the rows as they were, and the user is told why.
    std::vector<const TListItem*> order;
    order.reserve(static_cast<std::size_t>(ItemCount()));
    for (const auto& row : model_->rows)
        order.push_back(row.get());
    try {
        StableSortPointers(order, [&](const TListItem* a, const TListItem* b) {
            return proc ? proc(a, b, sortData) : CompareListItems(a, b, sortData);
        });
    } catch (const std::exception& e) {
        NoteSortFailure(e.what());
        return false;
    } catch (...) {
        NoteSortFailure(kUnknownFailure);
        return false;
    }
    model_->Reorder(order);
    sortFailing_ = false;
    return true;
}

void TListViewEx::NoteSortFailure(const char* why)
{
    // Once until the list sorts again: a scan adding rows to a list that
    // cannot compare them would otherwise say it for every batch.
    if (sortFailing_)
        return;
    sortFailing_ = true;
    Q_EMIT SortFailed(QString::fromUtf8(why));
}

// Built-in comparison --------------------------------------------------------

int TListViewEx::CompareListItems(const TListItem* a, const TListItem* b, long sortData) const
{
    if (!a || !b)
        return 0;
    // What the comparison throws goes to the sort, which keeps the rows and says so.
    TListViewEx* list = a->Owner() ? a->Owner() : const_cast<TListViewEx*>(this);
    if (list->OnCompare) {
        int result = 0;
        list->OnCompare(list, a, b, sortData, result);
        return list->SortDirection() == sdDescending ? -result : result;
    }
    const int c = list->SortColumn();
    const int result = CompareCellTexts(TListModel::CellText(*a, c), TListModel::CellText(*b, c));
    return list->SortDirection() == sdDescending ? -result : result;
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
    QTableView::resizeEvent(event);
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
        // The cut text first, then what the row says of the cell.
        QString text = LongLineToolTipAt(help->pos());
        const QString own = indexAt(help->pos()).data(Qt::ToolTipRole).toString();
        if (!own.isEmpty())
            text = text.isEmpty() ? own : text + QLatin1Char('\n') + own;
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Row texts are file names and such: never read as markup.
            const QString shown =
                Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
            QToolTip::showText(help->globalPos(), shown, viewport(), visualRect(indexAt(help->pos())));
        }
        return true;
    }
    return QTableView::viewportEvent(event);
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
    const QString text = model_->headerData(itemIndex, Qt::Horizontal, Qt::DisplayRole).toString();
    if (itemIndex >= 0 && itemIndex < ColumnCount() &&
        model_->columns[static_cast<std::size_t>(itemIndex)].Caption == text)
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
    if (watched == header_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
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
    return QTableView::eventFilter(watched, event);
}

void TListViewEx::SectionResized(int logicalIndex, int /*oldSize*/, int newSize)
{
    // The header signals every change of width, including those made by AddColumn and
    // SetColumnWidth. Only changes of the section being dragged are passed on to OnColumnResize.
    if (resizingSection_ >= 0 && logicalIndex == resizingSection_)
        DoColumnResize(HeaderItemToColumn(logicalIndex), newSize);
}
