#pragma once
// The process-wide table of icons for the list: one entry for folders, one
// per MIME type's generic icon name, and one each for symbolic links,
// executables and the other special files. The scan asks for indexes from its
// worker thread; the window turns an index into a QIcon on its own thread,
// through the system image list that shows this table.
#include "scan/ScanThread.h"
#include "shell/qt/SystemImageList.h"

#include <QIcon>
#include <QString>
#include <QStyle>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TIconTable final : public TIconSource, public densora::shell::TSystemIconTable {
public:
    TIconTable();

    // Any thread. Indexes are stable for the life of the process.
    std::int32_t IconIndexOf(const std::string& path, bool isFolder) override;
    // A file with the mode its stat gave: a link, a special file or an
    // executable of no known type by its name gets an icon of its own.
    std::int32_t FileIconIndexOf(const std::string& path, std::uint32_t mode) override;
    [[nodiscard]] QString IconNameOf(std::int32_t index) const;
    [[nodiscard]] int IconCount() const override;

    // Window thread only: the icon for an index (the theme's, else a generic
    // one of the style's that fits its kind).
    [[nodiscard]] QIcon Icon(std::int32_t index);
    [[nodiscard]] QIcon IconAt(int index) override { return Icon(index); }

    // The one table of the process (made on first use).
    [[nodiscard]] static std::shared_ptr<TIconTable> Instance();

private:
    std::int32_t IndexOfName(const QString& iconName, QStyle::StandardPixmap fallback = QStyle::SP_FileIcon);

    mutable std::mutex mutex_;
    std::vector<QString> names_;
    std::vector<QStyle::StandardPixmap> fallbacks_;
    std::unordered_map<std::string, std::int32_t> byName_;
    std::unordered_map<std::string, std::int32_t> bySuffix_;
    std::vector<QIcon> icons_; // window thread only
};
