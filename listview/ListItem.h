#pragma once
// One row of a TListViewEx and one of its columns.
#include <QColor>
#include <QString>
#include <QStringList>

#include <Qt>

class TListViewEx;

// What a list's owner keeps for each of its rows: the owner derives its own
// record from this, keeps it alive while the row is listed and reads it back
// through TListItem::Payload. The list never looks inside.
class TListItemPayload {
protected:
    TListItemPayload() = default;
    ~TListItemPayload() = default;
};

// One row. Caption is column 0; sub-item n is column n + 1.
class TListItem final {
public:
    QString Caption;
    QStringList SubItems;
    int StateIndex = -1;
    int ImageIndex = -1;
    QColor TextColor;          // invalid: the list's own text colour
    quintptr Data = 0;
    TListItemPayload* Payload = nullptr; // the owner's record of the row, if it keeps one
    [[nodiscard]] TListViewEx* Owner() const noexcept { return owner_; }
    [[nodiscard]] int Index() const; // current display position

private:
    friend class TListViewEx;
    friend class TListModel;
    TListViewEx* owner_ = nullptr;
    // The display position, valid while the model says so: after a merge the
    // rows behind the first new one are numbered again only when asked.
    int index_ = -1;
};

struct TListColumn final {
    QString Caption;
    int Width = 50;                          // pixels
    Qt::Alignment Alignment = Qt::AlignLeft; // AlignLeft, AlignRight or AlignHCenter
};
