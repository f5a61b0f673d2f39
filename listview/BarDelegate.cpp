#include "listview/BarDelegate.h"

#include "listview/ListModel.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

TBarDelegate::TBarDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QColor TBarDelegate::BarColour()
{
    return QColor(70, 140, 220);
}

void TBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    const QVariant value = index.data(TListModel::kBarRole);
    if (!value.isValid())
        return;
    const double fraction = std::clamp(value.toDouble(), 0.0, 1.0);
    // Inside the cell's padding, so that neighbouring bars never touch.
    const QRect area = option.rect.adjusted(2, 0, -2, -1);
    const int width = static_cast<int>(std::lround(fraction * area.width()));
    if (width <= 0)
        return;
    painter->save();
    painter->fillRect(QRect(area.left(), area.bottom() - kBarHeight + 1, width, kBarHeight), BarColour());
    painter->restore();
}
