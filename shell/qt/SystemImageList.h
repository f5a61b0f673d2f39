#pragma once
// TVoxSystemImageList: an image list that shows the process's system image
// list, the one table of file, folder and link icons whose numbers the scan
// hands out for its rows. Shared, it shows the table itself, so an icon
// number indexes it directly, also for icons registered after the list was
// made; unshared, it holds its own copy taken at UpdateImages.
#include "shell/qt/SystemIconTable.h"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPixmap>

#include <functional>
#include <memory>
#include <vector>

namespace densora::shell {

enum TVoxImageListSize {
    si_small,
    si_large
};
// As the platform's image lists draw: dsNormal draws on BkColor when it has
// one; dsFocus and dsSelected blend the image with the highlight colour (a
// quarter and a half); dsTransparent ignores BkColor.
enum TDrawingStyle {
    dsFocus,
    dsSelected,
    dsNormal,
    dsTransparent
};

class TVoxSystemImageList : public QObject {
    Q_OBJECT
public:
    // A new list shares the table and shows small icons. A null table stands
    // for a shell without a system list: the list then has no images.
    explicit TVoxSystemImageList(std::shared_ptr<TSystemIconTable> table, QObject* owner = nullptr);
    ~TVoxSystemImageList() override;

    [[nodiscard]] TVoxImageListSize Size() const noexcept { return size_; }
    void SetSize(TVoxImageListSize size);
    [[nodiscard]] bool ShareImages() const noexcept { return shareImages_; }
    void SetShareImages(bool share);
    // Invalid (the default) is "no background colour".
    [[nodiscard]] QColor BkColor() const { return bkColor_; }
    void SetBkColor(const QColor& colour);
    [[nodiscard]] TDrawingStyle DrawingStyle() const noexcept { return drawingStyle_; }
    void SetDrawingStyle(TDrawingStyle style);
    // Raised whenever what the list shows may have changed.
    std::function<void(TVoxSystemImageList* sender)> OnChange;

    // Binds the table again (shared) or copies all its icons as they are now
    // (unshared), at the pixel size of Size.
    void UpdateImages();

    // 16 for si_small, 32 for si_large.
    [[nodiscard]] int Width() const noexcept { return size_ == si_small ? 16 : 32; }
    [[nodiscard]] int Height() const noexcept { return Width(); }
    // Shared: the table's count now; unshared: the copy's.
    [[nodiscard]] int Count() const;
    // The image for an icon number at Width × Height, drawn with BkColor and
    // DrawingStyle. A number the copy does not have (added to the table
    // after UpdateImages) draws the generic file icon; a negative number, or
    // any number while there is no table, draws nothing (null pixmap).
    [[nodiscard]] QPixmap Image(int index) const;
    [[nodiscard]] QIcon Icon(int index) const;
    // What a list view takes as its small or large images.
    [[nodiscard]] std::function<QIcon(int)> ImageSource() const;

private:
    [[nodiscard]] QPixmap Render(const QIcon& icon) const;
    void Change();

    std::shared_ptr<TSystemIconTable> table_;
    TVoxImageListSize size_ = si_small;
    bool shareImages_ = true;
    QColor bkColor_;
    TDrawingStyle drawingStyle_ = dsNormal;
    // The unshared list's own images, as drawn at the last UpdateImages.
    std::vector<QIcon> copy_;
    bool bound_ = false; // a table is bound (shared) or copied (unshared)
};

} // namespace densora::shell
