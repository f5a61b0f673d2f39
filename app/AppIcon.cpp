#include "app/AppIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A folder whose contents are pressed together: three bars of shrinking
// width between two clamp jaws.
QPixmap Draw(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 64.0, side / 64.0);

    QPainterPath folder;
    folder.moveTo(4, 14);
    folder.lineTo(24, 14);
    folder.lineTo(29, 19);
    folder.lineTo(60, 19);
    folder.lineTo(60, 56);
    folder.lineTo(4, 56);
    folder.closeSubpath();
    QLinearGradient fill(0, 14, 0, 56);
    fill.setColorAt(0, QColor(0x4f, 0x9c, 0xe8));
    fill.setColorAt(1, QColor(0x1c, 0x5f, 0xb0));
    p.setPen(QPen(QColor(0x12, 0x3f, 0x78), 2));
    p.setBrush(fill);
    p.drawPath(folder);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf4, 0xf7, 0xfb));
    const int widths[] = {40, 30, 20};
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(32 - widths[i] / 2.0, 25 + i * 9, widths[i], 6), 2, 2);

    p.setBrush(QColor(0xf2, 0xa9, 0x1c));
    p.drawRect(QRectF(2, 24, 4, 26));
    p.drawRect(QRectF(58, 24, 4, 26));
    return pixmap;
}

} // namespace

QIcon DensoraIcon()
{
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(Draw(side));
    return icon;
}
