#include "listview/ListModel.h"

#include "listview/ListViewEx.h"

#include <algorithm>

int TListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

int TListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
}

QVariant TListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TListItem& item = *rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return CellText(item, index.column());
    case Qt::ForegroundRole:
        if (const QColor colour = item.TextColor(); colour.isValid())
            return colour;
        return {};
    case Qt::BackgroundRole:
        if (list_->TransparentItems())
            return {};
        return list_->palette().brush(QPalette::Base);
    case Qt::DecorationRole:
        if (index.column() != 0 || !list_->iconFor_)
            return {};
        if (const int image = item.ImageIndex(); image >= 0)
            return item.Decoration(list_->iconFor_(image));
        return {};
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(AlignmentOf(index.column()) | Qt::AlignVCenter);
    case kBarRole:
        if (const double fraction = item.BarFraction(index.column()); fraction >= 0)
            return fraction;
        return {};
    case Qt::ToolTipRole:
        if (QString tip = item.ToolTip(index.column()); !tip.isEmpty())
            return tip;
        return {};
    default:
        return {};
    }
}

QVariant TListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return columns[static_cast<std::size_t>(section)].Caption;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(AlignmentOf(section) | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags TListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QString TListModel::CellText(const TListItem& item, int column)
{
    return item.Text(std::max(column, 0));
}

Qt::Alignment TListModel::AlignmentOf(int column) const
{
    if (column < 0 || column >= columnCount())
        return Qt::AlignLeft;
    return columns[static_cast<std::size_t>(column)].Alignment;
}

void TListModel::AddColumn(TListColumn column)
{
    const int at = columnCount();
    beginInsertColumns({}, at, at);
    columns.push_back(std::move(column));
    endInsertColumns();
}

void TListModel::Number()
{
    for (std::size_t i = numbered_; i < rows.size(); ++i)
        rows[i]->index_ = static_cast<int>(i);
    numbered_ = rows.size();
}

int TListModel::IndexOf(const TListItem* item)
{
    if (!item || item->owner_ != list_)
        return -1;
    if (item->index_ < 0 || static_cast<std::size_t>(item->index_) >= numbered_)
        Number();
    const int at = item->index_;
    return at >= 0 && static_cast<std::size_t>(at) < rows.size() && rows[static_cast<std::size_t>(at)].get() == item
               ? at
               : -1;
}

TListItem* TListModel::Insert(int at, std::unique_ptr<TListItem> item)
{
    at = std::clamp(at, 0, rowCount());
    item->owner_ = list_;
    item->index_ = -1;
    TListItem* raw = item.get();
    beginInsertRows({}, at, at);
    rows.insert(rows.begin() + at, std::move(item));
    numbered_ = std::min(numbered_, static_cast<std::size_t>(at));
    endInsertRows();
    return raw;
}

void TListModel::Merge(std::vector<std::unique_ptr<TListItem>> items, const std::vector<int>& before)
{
    if (items.empty())
        return;
    const int oldCount = rowCount();
    const int added = static_cast<int>(items.size());
    for (auto& item : items) {
        item->owner_ = list_;
        item->index_ = -1;
    }
    if (before.front() >= oldCount) {
        // All behind the old rows: nothing moves, the view only grows.
        beginInsertRows({}, oldCount, oldCount + added - 1);
        for (auto& item : items)
            rows.push_back(std::move(item));
        endInsertRows();
        return;
    }

    // Appended first, so the view learns of the new rows in one
    // notification; then placed in one layout change.
    beginInsertRows({}, oldCount, oldCount + added - 1);
    for (auto& item : items)
        rows.push_back(std::move(item));
    endInsertRows();

    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    for (int k = 0; k < added; ++k)
        items[static_cast<std::size_t>(k)] = std::move(rows[static_cast<std::size_t>(oldCount + k)]);
    // Merged from the back, in place: each old row behind the first
    // insertion point moves once, by the number of new rows before it.
    const auto first = static_cast<std::size_t>(before.front());
    std::size_t write = rows.size();
    std::size_t old = static_cast<std::size_t>(oldCount);
    for (std::size_t k = items.size(); k-- > 0;) {
        const auto at = static_cast<std::size_t>(before[k]);
        while (old > at)
            rows[--write] = std::move(rows[--old]);
        rows[--write] = std::move(items[k]);
    }

    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& idx : from) {
        const int r = idx.row();
        int now = -1;
        if (r >= 0 && r < oldCount) // an old row moves down by the new rows before it
            now = r + static_cast<int>(std::upper_bound(before.begin(), before.end(), r) - before.begin());
        else if (r >= oldCount && r < oldCount + added) // a new row: its place among the old ones
            now = before[static_cast<std::size_t>(r - oldCount)] + (r - oldCount);
        to.append(now >= 0 ? index(now, idx.column()) : QModelIndex());
    }
    changePersistentIndexList(from, to);
    numbered_ = std::min(numbered_, first);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TListModel::Sort(const TRowCompare& compare)
{
    Number();
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    StableSortRows(rows, compare);
    FinishLayoutChange();
}

void TListModel::Reorder(const std::vector<const TListItem*>& order)
{
    if (order.size() != rows.size())
        return;
    Number(); // each row's place before the reorder, for the views and for moving it
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<std::unique_ptr<TListItem>> sorted(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        sorted[i] = std::move(rows[static_cast<std::size_t>(order[i]->index_)]);
    rows.swap(sorted);
    FinishLayoutChange();
}

void TListModel::Clear()
{
    beginResetModel();
    rows.clear();
    numbered_ = 0;
    endResetModel();
}

void TListModel::RowChanged(int row)
{
    Q_EMIT dataChanged(index(row, 0), index(row, std::max(0, columnCount() - 1)));
}

// Before the reorder every row still carries its old position in index_.
void TListModel::FinishLayoutChange()
{
    const QModelIndexList from = persistentIndexList();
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
    numbered_ = 0;
    Number();
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
