#include "app/ScanRow.h"

#include <QApplication>
#include <QLocale>
#include <QPalette>

#include <algorithm>
#include <limits>

using densora::scan::ColumnKey;
using densora::scan::SortKeys;

TScanRow::TScanRow(const densora::scan::BuiltRow& built, std::string_view name)
    : state_(static_cast<std::int8_t>(built.state)),
      nameSize_(static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), std::numeric_limits<std::uint16_t>::max()))),
      icon_(built.iconIndex), size_(built.size), onDisk_(built.onDisk), name_(name.data())
{
    SetKeys(built.keys);
}

QString TScanRow::Text(int column) const
{
    if (column <= 0)
        return QString::fromLocal8Bit(name_, static_cast<qsizetype>(nameSize_));
    if (column > 3)
        return {};
    const densora::scan::ColumnTexts texts = densora::scan::ColumnTextsOf(size_, onDisk_);
    const std::string& text = column == 1 ? texts.size : (column == 2 ? texts.onDisk : texts.ratio);
    return QString::fromStdString(text);
}

QString TScanRow::ToolTip(int column) const
{
    if (column < 1 || column > 3 || size_ >= 1024 || size_ < 0)
        return {};
    const QLocale locale;
    const auto bytes = [&locale](std::int64_t n) {
        return locale.toString(static_cast<qlonglong>(n)) + (n == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    };
    QString tip = bytes(size_);
    if (onDisk_ >= 0)
        tip += QStringLiteral(", ") + bytes(onDisk_) + QStringLiteral(" on disk");
    return tip;
}

QColor TScanRow::ColourOfState(int state)
{
    switch (state & 3) {
    case 0:
        return QApplication::palette().color(QPalette::WindowText);
    case 1:
        return QColor(0, 0, 128);
    case 2:
        return QColor(0, 0, 255);
    default:
        return QColor();
    }
}

QColor TScanRow::TextColor() const
{
    return ColourOfState(state_);
}

ColumnKey TScanRow::Key(int column) const noexcept
{
    switch (column) {
    case 1: return ColumnKey{sizeUnit_, sizeNumber_};
    case 2: return ColumnKey{onDiskUnit_, onDiskNumber_};
    case 3: return ColumnKey{0, ratioNumber_};
    default: return {};
    }
}

SortKeys TScanRow::Keys() const noexcept
{
    return SortKeys{Key(1), Key(2), Key(3)};
}

void TScanRow::SetKeys(const SortKeys& keys) noexcept
{
    sizeUnit_ = keys.size.unit;
    sizeNumber_ = keys.size.number;
    onDiskUnit_ = keys.onDisk.unit;
    onDiskNumber_ = keys.onDisk.number;
    ratioNumber_ = keys.ratio.number;
}

void TScanRow::Remeasure(std::int64_t size, std::int64_t onDisk)
{
    size_ = size;
    onDisk_ = onDisk;
    SetKeys(densora::scan::SortKeysOf(densora::scan::ColumnTextsOf(size, onDisk)));
}
