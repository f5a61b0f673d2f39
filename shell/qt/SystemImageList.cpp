#include "shell/qt/SystemImageList.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyle>

namespace densora::shell {

TVoxSystemImageList::TVoxSystemImageList(std::shared_ptr<TSystemIconTable> table, QObject* owner)
    : QObject(owner), table_(std::move(table))
{
    UpdateImages();
}

TVoxSystemImageList::~TVoxSystemImageList() = default;

void TVoxSystemImageList::SetSize(TVoxImageListSize size)
{
    size_ = size;
    UpdateImages();
}

void TVoxSystemImageList::SetShareImages(bool share)
{
    // Let go of what the list holds under the old setting first: a shared
    // table is only let go (it belongs to the process), an own copy dropped.
    copy_.clear();
    bound_ = false;
    shareImages_ = share;
    UpdateImages();
}

void TVoxSystemImageList::SetBkColor(const QColor& colour)
{
    bkColor_ = colour;
    Change();
}

void TVoxSystemImageList::SetDrawingStyle(TDrawingStyle style)
{
    drawingStyle_ = style;
    Change();
}

void TVoxSystemImageList::UpdateImages()
{
    copy_.clear();
    bound_ = table_ != nullptr;
    if (bound_ && !shareImages_) {
        const int n = table_->IconCount();
        copy_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            copy_.emplace_back(table_->IconAt(i).pixmap(Width(), Height()));
    }
    Change();
}

int TVoxSystemImageList::Count() const
{
    if (!bound_)
        return 0;
    return shareImages_ ? table_->IconCount() : static_cast<int>(copy_.size());
}

QPixmap TVoxSystemImageList::Image(int index) const
{
    if (!bound_ || index < 0)
        return {};
    if (shareImages_)
        return Render(table_->IconAt(index));
    if (static_cast<std::size_t>(index) < copy_.size())
        return Render(copy_[static_cast<std::size_t>(index)]);
    // The table grew after the copy was taken: a generic icon rather than a
    // gap in the row, until the next UpdateImages takes the new kinds in.
    return Render(QApplication::style()->standardIcon(QStyle::SP_FileIcon));
}

QIcon TVoxSystemImageList::Icon(int index) const
{
    const QPixmap image = Image(index);
    return image.isNull() ? QIcon() : QIcon(image);
}

std::function<QIcon(int)> TVoxSystemImageList::ImageSource() const
{
    return [this](int index) { return Icon(index); };
}

QPixmap TVoxSystemImageList::Render(const QIcon& icon) const
{
    if (icon.isNull())
        return {};
    // The image on a clear layer first, so that a blend touches its own
    // pixels only; then the layer over the background.
    QPixmap layer(Width(), Height());
    layer.fill(Qt::transparent);
    QPainter painter(&layer);
    icon.paint(&painter, layer.rect());
    if (drawingStyle_ == dsFocus || drawingStyle_ == dsSelected) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.setOpacity(drawingStyle_ == dsFocus ? 0.25 : 0.5);
        painter.fillRect(layer.rect(), QApplication::palette().color(QPalette::Highlight));
    }
    painter.end();
    const bool opaque = bkColor_.isValid() && drawingStyle_ != dsTransparent;
    if (!opaque)
        return layer;
    QPixmap out(Width(), Height());
    out.fill(bkColor_);
    painter.begin(&out);
    painter.drawPixmap(0, 0, layer);
    painter.end();
    return out;
}

void TVoxSystemImageList::Change()
{
    if (OnChange)
        OnChange(this);
}

} // namespace densora::shell
