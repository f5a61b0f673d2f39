// Without a running GUI application there is no desktop font to ask for: the
// font keeps its design values. (Its own file, so no QApplication exists.)
#include "forms/AboutBox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>

TEST(AboutFont, RefusedFontLeavesTheDesignFont)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    QFont font(QStringLiteral("Design Sans"));
    font.setPixelSize(11);
    font.setBold(true);
    const QFont before = font;
    EXPECT_FALSE(AssignIconTitleFont(font));
    EXPECT_EQ(font, before);
    EXPECT_EQ(font.family(), "Design Sans");
    EXPECT_EQ(font.pixelSize(), 11);
}

TEST(AboutFont, NonGuiApplicationHasNoDesktopFont)
{
    int argc = 1;
    char name[] = "aboutbox_font_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QFont font(QStringLiteral("Design Sans"));
    const QFont before = font;
    EXPECT_FALSE(AssignIconTitleFont(font));
    EXPECT_EQ(font, before);
}
