#include "listview/ListHeader.h"

#include "listview/ListViewEx.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionHeader>

#include <algorithm>

namespace {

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
        const int first = (kArrowSize - count) / 2;
        for (int x = first; x < first + count; ++x)
            img.setPixelColor(x, r + 1, QColor(128, 128, 128));
    }
    return img;
}

} // namespace

TListHeader::TListHeader(TListViewEx* list) : QHeaderView(Qt::Horizontal, list), list_(list)
{
    upArrow_ = MakeArrow(true);
    downArrow_ = MakeArrow(false);
}

void TListHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    const TSortDirection arrow = list_->HeaderArrow(logicalIndex);
    if (arrow == sdNone) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    painter->save();
    QStyleOptionHeader opt;
    QRect label;
    LayOut(logicalIndex, rect, opt, label);
    style()->drawControl(QStyle::CE_HeaderSection, &opt, painter, this);

    QStyleOptionHeader textOpt = opt;
    textOpt.rect = label;
    style()->drawControl(QStyle::CE_HeaderLabel, &textOpt, painter, this);

    const int textWidth = std::min(opt.fontMetrics.horizontalAdvance(opt.text), label.width());
    int textEnd = label.left() + textWidth;
    if (opt.textAlignment & Qt::AlignRight)
        textEnd = label.right();
    else if (opt.textAlignment & Qt::AlignHCenter)
        textEnd = label.center().x() + textWidth / 2;
    const QPoint at(textEnd + kArrowGap, rect.center().y() - kArrowSize / 2);
    painter->setClipRect(rect);
    painter->drawImage(at, arrow == sdAscending ? upArrow_ : downArrow_);
    painter->restore();
}

QString TListHeader::CaptionBesideArrow(int logicalIndex) const
{
    QStyleOptionHeader opt;
    QRect label;
    LayOut(logicalIndex, QRect(0, 0, sectionSize(logicalIndex), height()), opt, label);
    return opt.text;
}

void TListHeader::LayOut(int logicalIndex, const QRect& rect, QStyleOptionHeader& opt, QRect& label) const
{
    initStyleOption(&opt);
    initStyleOptionForIndex(&opt, logicalIndex);
    opt.rect = rect;
    opt.sortIndicator = QStyleOptionHeader::None;
    label = style()->subElementRect(QStyle::SE_HeaderLabel, &opt, this);
    label.setRight(label.right() - (kArrowSize + kArrowGap));
    opt.text = opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, std::max(0, label.width()));
}
