#pragma once
// TBarDelegate: draws a cell as the list does, with a thin bar along its
// bottom edge as full as the row says (TListItem::BarFraction), so that a
// column of figures reads at a glance. Only the screen has it: the copy and
// the printout are made from the texts.
#include <QStyledItemDelegate>

class TBarDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TBarDelegate(QObject* parent = nullptr);

    // The bar's height in pixels and its colour.
    static constexpr int kBarHeight = 2;
    [[nodiscard]] static QColor BarColour();

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
