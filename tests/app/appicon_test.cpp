// The window's icon is drawn from data/densora.svg, the file installed in the
// desktop's icon theme: the same picture in every size the window asks for.
#include "app/AppIcon.h"
#include "support/TestApplication.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

bool Near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 &&
           std::abs(qBlue(a) - qBlue(b)) < 24 && std::abs(qAlpha(a) - qAlpha(b)) < 24;
}

} // namespace

TEST(AppIcon, EverySizeShowsTheFolderTheBarsAndTheJaws)
{
    densora::test::TestApplication();
    const QIcon icon = DensoraIcon();
    ASSERT_FALSE(icon.isNull()) << "the built-in SVG did not render";
    // Places given in the SVG's 64-unit square, probed in the middle of each part.
    struct Probe {
        double x, y;
        QRgb colour;
        const char* what;
    };
    const Probe probes[] = {
        {32, 5, qRgba(0, 0, 0, 0), "transparent above the folder"},
        {32, 28, qRgb(0xf4, 0xf7, 0xfb), "the widest bar"},
        {32, 46, qRgb(0xf4, 0xf7, 0xfb), "the narrowest bar"},
        {10, 46, qRgb(0x24, 0x6a, 0xbc), "the folder low down (gradient)"},
        {3.5, 37, qRgb(0xf2, 0xa9, 0x1c), "the left jaw"},
        {60.5, 37, qRgb(0xf2, 0xa9, 0x1c), "the right jaw"},
    };
    for (int side : {32, 64, 256}) {
        const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.width(), side);
        for (const Probe& p : probes) {
            const QRgb got = image.pixel(int(p.x * side / 64), int(p.y * side / 64));
            EXPECT_TRUE(Near(got, p.colour)) << side << " px, " << p.what << ": got #" << std::hex << got;
        }
    }
}
