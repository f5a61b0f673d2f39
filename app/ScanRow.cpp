#include "app/ScanRow.h"

#include <QApplication>
#include <QPalette>

#include <algorithm>
#include <limits>

using densora::report::ColumnKey;
using densora::report::SortKeys;

TScanRow::TScanRow(const densora::report::BuiltRow& built, std::string_view name)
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
    const densora::report::ColumnTexts texts = densora::report::ColumnTextsOf(size_, onDisk_);
    const std::string& text = column == 1 ? texts.size : (column == 2 ? texts.onDisk : texts.ratio);
    return QString::fromStdString(text);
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
    SetKeys(densora::report::SortKeysOf(densora::report::ColumnTextsOf(size, onDisk)));
}
