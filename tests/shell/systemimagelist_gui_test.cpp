// The system image list over an icon table: shared and unshared, its sizes,
// an icon number the table gains after a copy, its drawing settings; and the
// process's icon table, which gives links, executables and special files
// icons of their own from the mode the scan's stat gave.
#include "app/IconTable.h"
#include "shell/qt/SystemIconTable.h"
#include "shell/qt/SystemImageList.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace densora::shell;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// A table of solid squares, one colour per icon number, with a transparent
// border, so every drawn pixel says which icon it came from.
class ColourTable final : public TSystemIconTable {
public:
    explicit ColourTable(std::vector<QColor> colours) : colours_(std::move(colours)) {}
    int IconCount() const override { return static_cast<int>(colours_.size()); }
    QIcon IconAt(int index) override
    {
        if (index < 0 || index >= IconCount())
            return {};
        QIcon icon;
        for (int size : {16, 32}) {
            QPixmap p(size, size);
            p.fill(Qt::transparent);
            QPainter painter(&p);
            painter.fillRect(2, 2, size - 4, size - 4, colours_[static_cast<std::size_t>(index)]);
            painter.end();
            icon.addPixmap(p);
        }
        return icon;
    }
    void Add(const QColor& c) { colours_.push_back(c); }

private:
    std::vector<QColor> colours_;
};

QColor Centre(const QPixmap& p)
{
    return p.toImage().pixelColor(p.width() / 2, p.height() / 2);
}
QColor Corner(const QPixmap& p)
{
    return p.toImage().pixelColor(0, 0);
}

class SystemImageListTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    std::shared_ptr<ColourTable> table_ = std::make_shared<ColourTable>(std::vector<QColor>{Qt::red, Qt::green});
};

} // namespace

TEST_F(SystemImageListTest, NewListSharesTheTableInSmallIcons)
{
    TVoxSystemImageList list(table_);
    EXPECT_TRUE(list.ShareImages());
    EXPECT_EQ(list.Size(), si_small);
    EXPECT_EQ(list.Width(), 16);
    EXPECT_FALSE(list.BkColor().isValid());
    EXPECT_EQ(list.DrawingStyle(), dsNormal);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(Centre(list.Image(0)), QColor(Qt::red));
    EXPECT_EQ(Centre(list.Image(1)), QColor(Qt::green));
    EXPECT_EQ(list.Image(0).size(), QSize(16, 16));
    EXPECT_EQ(Corner(list.Image(0)).alpha(), 0); // no background colour
    EXPECT_TRUE(list.Image(-1).isNull());

    // Shared, it is the table: a kind registered later is there at once.
    table_->Add(Qt::blue);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(Centre(list.Image(2)), QColor(Qt::blue));
}

TEST_F(SystemImageListTest, UnsharedCopyAndAnIndexAddedAfterIt)
{
    TVoxSystemImageList list(table_);
    int changes = 0;
    list.OnChange = [&](TVoxSystemImageList* sender) {
        EXPECT_EQ(sender, &list);
        ++changes;
    };
    list.SetShareImages(false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.Count(), 2);
    table_->Add(Qt::blue);
    // The copy keeps what it had; the new number draws the generic file icon.
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(Centre(list.Image(1)), QColor(Qt::green));
    const QPixmap generic = list.Image(2);
    ASSERT_FALSE(generic.isNull());
    EXPECT_EQ(generic.toImage(), QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(16, 16).toImage());
    // The next copy takes it in.
    list.UpdateImages();
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(Centre(list.Image(2)), QColor(Qt::blue));
    // Back to shared: the table again, and the table itself never suffered.
    list.SetShareImages(true);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(table_->IconCount(), 3);
}

TEST_F(SystemImageListTest, SwitchingSize)
{
    for (bool share : {true, false}) {
        TVoxSystemImageList list(table_);
        list.SetShareImages(share);
        list.SetSize(si_large);
        EXPECT_EQ(list.Width(), 32) << share;
        EXPECT_EQ(list.Image(1).size(), QSize(32, 32)) << share;
        EXPECT_EQ(Centre(list.Image(1)), QColor(Qt::green)) << share;
        list.SetSize(si_small);
        EXPECT_EQ(list.Image(1).size(), QSize(16, 16)) << share;
    }
}

TEST_F(SystemImageListTest, BackgroundAndDrawingStyle)
{
    TVoxSystemImageList list(table_);
    list.SetBkColor(Qt::white);
    EXPECT_EQ(Corner(list.Image(0)), QColor(Qt::white));
    EXPECT_EQ(Centre(list.Image(0)), QColor(Qt::red));
    list.SetDrawingStyle(dsTransparent);
    EXPECT_EQ(Corner(list.Image(0)).alpha(), 0);
    // Selected blends the image with the highlight, leaving the border clear.
    list.SetDrawingStyle(dsSelected);
    EXPECT_NE(Centre(list.Image(0)), QColor(Qt::red));
    EXPECT_EQ(Corner(list.Image(0)), QColor(Qt::white));
}

TEST_F(SystemImageListTest, NoTableNoImages)
{
    TVoxSystemImageList list(nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.Image(0).isNull());
    EXPECT_TRUE(list.Icon(0).isNull());
    list.SetShareImages(false);
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(SystemImageListTest, OverTheProcessIconTable)
{
    // What the window does: a shared small list over the process's table.
    auto icons = std::make_shared<TIconTable>();
    TVoxSystemImageList list(icons);
    const int png = icons->IconIndexOf("/x/a.png", false);
    EXPECT_EQ(list.Count(), icons->IconCount());
    EXPECT_FALSE(list.Image(png).isNull());
    EXPECT_FALSE(list.Icon(0).isNull());
}

TEST(IconTable, KindsFromTheScansMode)
{
    App();
    auto icons = std::make_shared<TIconTable>();
    struct Case {
        const char* path;
        std::uint32_t mode;
        const char* icon;
    };
    const Case cases[] = {
        {"/d/link", S_IFLNK | 0777, "inode-symlink"},
        {"/d/link.png", S_IFLNK | 0777, "inode-symlink"},
        {"/d/tool", S_IFREG | 0755, "application-x-executable"},
        {"/d/README", S_IFREG | 0644, "text-x-generic"},
        // Executable by mode alone where the name gives no type: volumes
        // that mark every file executable keep their pictures and texts.
        {"/d/photo.png", S_IFREG | 0777, "image-x-generic"},
        {"/d/unknown.zzqq", S_IFREG | 0644, "text-x-generic"},
        {"/d/pipe", S_IFIFO | 0644, "inode-fifo"},
        {"/d/sock", S_IFSOCK | 0755, "inode-socket"},
        {"/d/tty", S_IFCHR | 0620, "inode-chardevice"},
        {"/d/disk", S_IFBLK | 0660, "inode-blockdevice"},
    };
    for (const Case& c : cases) {
        const std::int32_t index = icons->FileIconIndexOf(c.path, c.mode);
        EXPECT_EQ(icons->IconNameOf(index), c.icon) << c.path;
        EXPECT_FALSE(icons->Icon(index).isNull()) << c.path; // the theme's, or a generic one
    }
    // Stable: the same kind, the same number.
    EXPECT_EQ(icons->FileIconIndexOf("/e/other-link", S_IFLNK | 0777), icons->FileIconIndexOf("/d/link", S_IFLNK));
}
