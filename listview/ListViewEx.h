#pragma once
// TListViewEx: the report list with header-click sorting. Rows are kept in the
// model in display order; every sort reorders them through a compare
// procedure, so what the view shows and what Item(i) returns always agree.
//
// A table view underneath: its rows are one height and it keeps no record
// per row beyond its header's, so a change to a list of a million rows costs
// the view little (a tree view lays every row out again).
#include "listview/ListItem.h"

#include <QHeaderView>
#include <QIcon>
#include <QString>
#include <QTableView>

#include <functional>
#include <memory>
#include <vector>

enum TSortDirection {
    sdNone = 0,
    sdAscending = 1,
    sdDescending = 2
};

// (row 1, row 2, data) -> negative, 0 or positive, as the platform sort expects.
using TLVCompare = std::function<int(const TListItem*, const TListItem*, long data)>;
// The owner's comparison, answering for ascending order: (list, row 1, row 2, data, out result).
using TLVCompareEvent = std::function<void(TListViewEx*, const TListItem*, const TListItem*, long data, int& compare)>;
using TColumnResizeEvent = std::function<void(TListViewEx*, int columnIndex, int columnWidth)>;

class TListModel;
class TListHeader;

class TListViewEx : public QTableView {
    Q_OBJECT
public:
    explicit TListViewEx(QWidget* parent = nullptr);
    ~TListViewEx() override;

    // The column header (the rows have none).
    [[nodiscard]] QHeaderView* header() const { return horizontalHeader(); }

    // Columns
    [[nodiscard]] int ColumnCount() const;
    [[nodiscard]] TListColumn Column(int index) const; // width read from the header
    void AddColumn(const QString& caption, int width, Qt::Alignment alignment = Qt::AlignLeft);
    void SetColumnWidth(int index, int width);

    // Rows, in display order
    [[nodiscard]] int ItemCount() const;
    [[nodiscard]] TListItem* Item(int index) const;
    TListItem* AddItem(std::unique_ptr<TListItem> item); // appended at the end
    TListItem* InsertItem(int index, std::unique_ptr<TListItem> item);
    // Where the current sort (compare procedure and direction, as Resort would
    // use them) puts the row, after rows that compare equal; O(log n) comparisons.
    TListItem* InsertSorted(std::unique_ptr<TListItem> item);
    // The same for many rows at once, with one model notification.
    void InsertSorted(std::vector<std::unique_ptr<TListItem>> items);
    void ItemChanged(TListItem* item); // repaint after editing a row
    void Clear();

    // Selection
    [[nodiscard]] int SelCount() const;
    [[nodiscard]] TListItem* Selected() const; // first selected row in display order, or null
    [[nodiscard]] bool IsSelected(const TListItem* item) const;
    void SetSelected(TListItem* item, bool selected);
    void SelectAll();
    void ClearSelection();

    // Sort state
    [[nodiscard]] int SortColumn() const noexcept { return sortColumn_; }
    void SetSortColumn(int column);
    [[nodiscard]] TSortDirection SortDirection() const noexcept { return sortDirection_; }
    void SetSortDirection(TSortDirection direction);
    bool AutoResort = true;
    bool AutoSaveSettings = false;
    [[nodiscard]] bool ShowLongLineToolTip() const noexcept { return showLongLineToolTip_; }
    void SetShowLongLineToolTip(bool on) { showLongLineToolTip_ = on; }
    [[nodiscard]] bool UseExplorerFontSettings() const noexcept { return useExplorerFont_; }
    void SetUseExplorerFontSettings(bool on);
    [[nodiscard]] bool TransparentItems() const noexcept { return transparentItems_; }
    void SetTransparentItems(bool on);

    // Small images: the icon for a row's ImageIndex (none when unset or empty).
    void SetSmallImages(std::function<QIcon(int)> iconFor);
    // What the header shows for a column: sdNone (no arrow), up or down.
    [[nodiscard]] TSortDirection HeaderArrow(int column) const;
    // The caption the header shows for a column: beside the arrow, shortened
    // at its end to the room left; without an arrow, the whole caption (the
    // header shortens that one itself).
    [[nodiscard]] QString HeaderCaption(int column) const;
    // The tooltip the list would show at a point of its viewport (empty: none).
    [[nodiscard]] QString LongLineToolTipAt(const QPoint& viewportPos) const;
    // The list has been set up by its form: loads the settings while AutoSaveSettings.
    void Loaded();

    TLVCompareEvent OnCompare;
    TColumnResizeEvent OnBeginColumnResize;
    TColumnResizeEvent OnColumnResize;
    TColumnResizeEvent OnEndColumnResize;

    void Resort();
    // False when the list is not shown yet, or when a comparison failed:
    // then the rows keep their order and SortFailed says why.
    virtual bool SortWith(TLVCompare compareProc, long sortData);
    [[nodiscard]] int CompareListItems(const TListItem* a, const TListItem* b, long sortData) const;

    // Settings under Software\Vox Software\<title>\<objectName()>, only while AutoSaveSettings.
    void LoadSettings();
    void SaveSettings();

Q_SIGNALS:
    void ColumnClicked(int column); // OnColumnClick, before any sorting
    // A comparison failed (why: its message): the rows were left in their
    // order, new ones put after them. Said once until a sort works again.
    void SortFailed(const QString& why);

protected:
    virtual void ColClick(int column);
    virtual void DoBeginColumnResize(int columnIndex, int columnWidth);
    virtual void DoEndColumnResize(int columnIndex, int columnWidth);
    virtual void DoColumnResize(int columnIndex, int columnWidth);
    void UpdateSortArrow(int column, TSortDirection direction);
    [[nodiscard]] int HeaderItemToColumn(int itemIndex) const;

    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Keys as a report list has them: Home and End go to the first and last
    // row, left and right scroll the columns.
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TListItem;
    friend class TListModel;
    friend class TListHeader;
    [[nodiscard]] int CompareForSort(const TListItem* a, const TListItem* b) const;
    [[nodiscard]] int HeaderHandleAt(int x) const;
    void SectionResized(int logicalIndex, int oldSize, int newSize);
    // One height for every row: the icon or a line of the font, whichever is taller.
    void UpdateRowHeight();

    std::unique_ptr<TListModel> model_;
    int sortColumn_ = -1;
    TSortDirection sortDirection_ = sdNone;
    bool showLongLineToolTip_ = true;
    bool useExplorerFont_ = true;
    bool transparentItems_ = false;
    TLVCompare compareProc_;
    bool sortFailing_ = false;
    void NoteSortFailure(const char* why);
    TListHeader* header_ = nullptr;
    std::vector<TSortDirection> arrows_;
    std::function<QIcon(int)> iconFor_;
    int resizingSection_ = -1;
};
