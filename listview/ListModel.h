#pragma once
// The list's model: the rows in display order and the columns, nothing else.
// Sorting and inserting happen here so that persistent indexes (the
// selection, the current row) follow their rows.
#include "listview/ListCompare.h"
#include "listview/ListItem.h"

#include <QAbstractTableModel>

#include <memory>
#include <vector>

class TListViewEx;

class TListModel final : public QAbstractTableModel {
public:
    explicit TListModel(TListViewEx* list) : list_(list) {}
    // The role of a cell's bar fraction (TListItem::BarFraction).
    static constexpr int kBarRole = Qt::UserRole + 1;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    [[nodiscard]] static QString CellText(const TListItem& item, int column);
    [[nodiscard]] Qt::Alignment AlignmentOf(int column) const;

    void AddColumn(TListColumn column);
    TListItem* Insert(int at, std::unique_ptr<TListItem> item);
    // New rows, already in their final order among themselves, each with the
    // position among the old rows before which it goes (non-decreasing).
    // Rows that all go behind the old ones are appended; otherwise they are
    // appended and moved into place in one layout change, so the old rows'
    // persistent indexes are moved, not lost. Linear in the rows behind the
    // first insertion point; no row object is touched but the new ones.
    void Merge(std::vector<std::unique_ptr<TListItem>> items, const std::vector<int>& before);
    void Sort(const TRowCompare& compare);
    // Puts the rows in the order given (every row once), as a sort would.
    void Reorder(const std::vector<const TListItem*>& order);
    void Clear();
    void RowChanged(int row);

    // The display position of a row of this model, or -1.
    [[nodiscard]] int IndexOf(const TListItem* item);

    std::vector<std::unique_ptr<TListItem>> rows;
    std::vector<TListColumn> columns; // widths live in the header

private:
    // Gives every row its display position again from the first that may
    // have moved.
    void Number();
    void FinishLayoutChange();

    TListViewEx* list_;
    // Rows before this one carry their display position in index_.
    std::size_t numbered_ = 0;
};
