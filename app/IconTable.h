#pragma once
// The process-wide table of small icons for the list: one entry for folders
// and one per MIME type's generic icon name. The scan asks for indexes from its
// worker thread; the window turns an index into a QIcon on its own thread.
#include "scan/ScanThread.h"

#include <QIcon>
#include <QString>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TIconTable final : public TIconSource {
public:
    TIconTable();

    // Any thread. Indexes are stable for the life of the process.
    std::int32_t IconIndexOf(const std::string& path, bool isFolder) override;
    [[nodiscard]] QString IconNameOf(std::int32_t index) const;

    // Window thread only: the icon for an index (the theme's, else the style's).
    [[nodiscard]] QIcon Icon(std::int32_t index);

    // The one table of the process (made on first use).
    [[nodiscard]] static std::shared_ptr<TIconTable> Instance();

private:
    std::int32_t IndexOfName(const QString& iconName);

    mutable std::mutex mutex_;
    std::vector<QString> names_;
    std::unordered_map<std::string, std::int32_t> byName_;
    std::unordered_map<std::string, std::int32_t> bySuffix_;
    std::vector<QIcon> icons_; // window thread only
};
