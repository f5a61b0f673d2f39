#include "app/AppIcon.h"

#include "densora_icon_svg.h"

#include <QByteArray>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// The picture is data/densora.svg, the file the desktop shows too: a folder
// whose contents are pressed together, three bars of shrinking width between
// two clamp jaws.
QPixmap Draw(QSvgRenderer& svg, int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, side, side));
    return pixmap;
}

} // namespace

QIcon DensoraIcon()
{
    QSvgRenderer svg(QByteArray::fromRawData(reinterpret_cast<const char*>(densora_icon_svg),
                                             static_cast<qsizetype>(densora_icon_svg_size)));
    QIcon icon;
    if (!svg.isValid())
        return icon; // a null icon: the window falls back to the style's, and the test of the icon fails
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(Draw(svg, side));
    return icon;
}
