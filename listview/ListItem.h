#pragma once
// One row of a TListViewEx and one of its columns.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <Qt>

class TListViewEx;

// One row. What the list shows, colours and sorts comes through these calls,
// so that an owner of many rows can keep them as numbers and make a text only
// when it is drawn, copied or compared; TTextListItem holds its texts as set.
// Column 0 is the caption, column n the sub-item n - 1.
class TListItem {
public:
    TListItem() = default;
    TListItem(const TListItem&) = delete;
    TListItem& operator=(const TListItem&) = delete;
    virtual ~TListItem() = default;

    // The text of a column; empty past the row's last.
    [[nodiscard]] virtual QString Text(int column) const = 0;
    // How many texts the row has: the caption and its sub-items.
    [[nodiscard]] virtual int TextCount() const = 0;
    [[nodiscard]] virtual int StateIndex() const = 0;
    [[nodiscard]] virtual int ImageIndex() const = 0; // -1: no image
    // Invalid: the list's own text colour.
    [[nodiscard]] virtual QColor TextColor() const = 0;
    // The picture drawn beside the caption, from the image list's one for
    // ImageIndex (a row may add a mark to it).
    [[nodiscard]] virtual QIcon Decoration(const QIcon& image) const { return image; }
    // How full a cell's bar is drawn on screen, 0 to 1; below 0: no bar.
    // Only the screen shows it: copies and printouts take the texts.
    [[nodiscard]] virtual double BarFraction(int /*column*/) const { return -1; }
    // What a cell's tooltip says beyond its text; empty: no tooltip.
    [[nodiscard]] virtual QString ToolTip(int /*column*/) const { return {}; }

    [[nodiscard]] QString Caption() const { return Text(0); }
    [[nodiscard]] QStringList SubItems() const
    {
        QStringList texts;
        for (int c = 1; c < TextCount(); ++c)
            texts << Text(c);
        return texts;
    }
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
