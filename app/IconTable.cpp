#include "app/IconTable.h"

#include <QApplication>
#include <QMimeDatabase>

#include <sys/stat.h>

namespace {
constexpr std::int32_t kFolderIndex = 0;
constexpr std::int32_t kFileIndex = 1;
constexpr std::size_t kMaxSuffixes = 4096;
const QString kExecutableIcon = QStringLiteral("application-x-executable");
} // namespace

TIconTable::TIconTable()
{
    // A session without a desktop that names an icon theme gets hicolor,
    // which has no file type icons: the full theme that desktops install
    // stands in behind it (where it is missing the style's shapes remain).
    const QString theme = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    if ((theme.isEmpty() || theme == QLatin1String("hicolor")) &&
        (fallback.isEmpty() || fallback == QLatin1String("hicolor")))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    names_ = {QStringLiteral("folder"), QStringLiteral("text-x-generic")};
    fallbacks_ = {QStyle::SP_DirIcon, QStyle::SP_FileIcon};
    byName_.emplace("folder", kFolderIndex);
    byName_.emplace("text-x-generic", kFileIndex);
}

std::shared_ptr<TIconTable> TIconTable::Instance()
{
    static const std::shared_ptr<TIconTable> table = std::make_shared<TIconTable>();
    return table;
}

std::int32_t TIconTable::IndexOfName(const QString& iconName, QStyle::StandardPixmap fallback)
{
    const std::string key = iconName.toStdString();
    std::lock_guard lock(mutex_);
    const auto found = byName_.find(key);
    if (found != byName_.end())
        return found->second;
    const auto index = static_cast<std::int32_t>(names_.size());
    names_.push_back(iconName);
    fallbacks_.push_back(fallback);
    byName_.emplace(key, index);
    return index;
}

std::int32_t TIconTable::IconIndexOf(const std::string& path, bool isFolder)
{
    if (isFolder)
        return kFolderIndex;
    // By name only: reading every file's first bytes would cost the scan a
    // read per file. Names with the same suffix share a type.
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    std::string suffix;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        suffix = path.substr(dot);
    // A name without a suffix is a plain file. Asking the database would
    // run every wildcard pattern it knows against each such name, with no
    // answer to share between names: in a folder of a million of them that
    // was a third of the window's fill.
    if (suffix.empty())
        return kFileIndex;
    {
        std::lock_guard lock(mutex_);
        const auto found = bySuffix_.find(suffix);
        if (found != bySuffix_.end())
            return found->second;
    }
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())),
                                              QMimeDatabase::MatchExtension);
    // A name of no known type is a plain file: the database's default type
    // would otherwise lend it the executable's icon.
    QString iconName = type.isValid() && !type.isDefault() ? type.genericIconName() : QString();
    if (iconName.isEmpty())
        iconName = QStringLiteral("text-x-generic");
    const std::int32_t index = IndexOfName(iconName);
    std::lock_guard lock(mutex_);
    // Bounded: a folder whose every name has a suffix of its own (numbered
    // parts, say) asks the database for each, but does not grow the table.
    if (bySuffix_.size() < kMaxSuffixes)
        bySuffix_.emplace(suffix, index);
    return index;
}

std::int32_t TIconTable::FileIconIndexOf(const std::string& path, std::uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return IndexOfName(QStringLiteral("inode-symlink"), QStyle::SP_FileLinkIcon);
    case S_IFIFO:
        return IndexOfName(QStringLiteral("inode-fifo"));
    case S_IFSOCK:
        return IndexOfName(QStringLiteral("inode-socket"));
    case S_IFCHR:
        return IndexOfName(QStringLiteral("inode-chardevice"));
    case S_IFBLK:
        return IndexOfName(QStringLiteral("inode-blockdevice"));
    default:
        break;
    }
    const std::int32_t byName = IconIndexOf(path, false);
    // The execute bit alone does not make a program: volumes mounted with
    // every file executable (FAT, NTFS) would show nothing else. It counts
    // only where the name says nothing about the type.
    if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && byName == kFileIndex)
        return IndexOfName(kExecutableIcon, QStyle::SP_FileIcon);
    return byName;
}

QString TIconTable::IconNameOf(std::int32_t index) const
{
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= names_.size())
        return {};
    return names_[static_cast<std::size_t>(index)];
}

int TIconTable::IconCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(names_.size());
}

QIcon TIconTable::Icon(std::int32_t index)
{
    if (index < 0)
        return {};
    if (static_cast<std::size_t>(index) < icons_.size() && !icons_[static_cast<std::size_t>(index)].isNull())
        return icons_[static_cast<std::size_t>(index)];
    QString name;
    QStyle::StandardPixmap fallbackKind = QStyle::SP_FileIcon;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<std::size_t>(index) >= names_.size())
            return {};
        name = names_[static_cast<std::size_t>(index)];
        fallbackKind = fallbacks_[static_cast<std::size_t>(index)];
    }
    const QIcon fallback = QApplication::style()->standardIcon(fallbackKind);
    QIcon icon = QIcon::fromTheme(name, fallback);
    if (icons_.size() <= static_cast<std::size_t>(index))
        icons_.resize(static_cast<std::size_t>(index) + 1);
    icons_[static_cast<std::size_t>(index)] = icon;
    return icon;
}
