#pragma once
// The list's header: the platform header, plus an arrow to the right of the
// sort column's caption. The header's own sort indicator stays off.
#include <QHeaderView>
#include <QImage>

class QStyleOptionHeader;
class TListViewEx;

class TListHeader final : public QHeaderView {
public:
    explicit TListHeader(TListViewEx* list);

    // The caption as drawn beside the arrow in a section of its current size.
    [[nodiscard]] QString CaptionBesideArrow(int logicalIndex) const;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    // The section's style options and the room its caption has left of the
    // arrow. The caption is shortened at its end to that room: the style
    // would otherwise cut a right-aligned caption off at its start.
    void LayOut(int logicalIndex, const QRect& rect, QStyleOptionHeader& opt, QRect& label) const;

    TListViewEx* list_;
    QImage upArrow_;
    QImage downArrow_;
};
