#pragma once
// TScanRow: one row of the window's list as the core's row builder made it,
// kept as numbers. The texts are made from them when the row is drawn, copied
// or printed, the sort reads the keys, and the name's exact bytes live in the
// window's name arena: a million rows hold no string of their own.
#include "listview/ListItem.h"
#include "report/RowBuilder.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

class TScanRow final : public TListItem {
public:
    // name: the row's exact name bytes, kept alive by their owner (the
    // window's arena) as long as the row.
    TScanRow(const densora::report::BuiltRow& built, std::string_view name);

    [[nodiscard]] QString Text(int column) const override;
    [[nodiscard]] int TextCount() const override { return 4; }
    [[nodiscard]] int StateIndex() const override { return state_; }
    [[nodiscard]] int ImageIndex() const override { return icon_; }
    // By the state value: black, navy (smaller on disk), blue (compressed).
    [[nodiscard]] QColor TextColor() const override;
    // Under 1 KB the figures show as "0 KB" or "1 KB": the figure cells' tip
    // gives the bytes.
    [[nodiscard]] QString ToolTip(int column) const override;
    // The Ratio cell's bar: the share of the row's bytes saved on disk.
    [[nodiscard]] double BarFraction(int column) const override;
    // A marked row (a link, another file system, an estimate) carries a
    // badge on its picture, and its tooltip says what the mark means.
    [[nodiscard]] QIcon Decoration(const QIcon& image) const override;
    // TNewItemData's Marks and EstimateReason, as the scan recorded them.
    void SetMarks(std::uint8_t marks, std::uint8_t estimateReason) noexcept
    {
        marks_ = marks;
        estimateReason_ = estimateReason;
    }
    [[nodiscard]] std::uint8_t Marks() const noexcept { return marks_; }
    // What inside the row could not be read (counted by the scan's named
    // gaps): how many entries, the first one's error, and whether the row's
    // folder itself could not be read.
    void SetUnread(std::int64_t count, int error, bool whole) noexcept;
    [[nodiscard]] int Unread() const noexcept { return unread_; }
    // What the marks mean, one line each; empty without marks.
    [[nodiscard]] QString MarksText() const;

    [[nodiscard]] std::string_view Name() const noexcept { return {name_, nameSize_}; }
    [[nodiscard]] bool IsFolder() const noexcept { return (state_ & densora::report::kRowFolder) != 0; }
    [[nodiscard]] std::int64_t Size() const noexcept { return size_; }
    [[nodiscard]] std::int64_t OnDisk() const noexcept { return onDisk_; }
    // The key of figure column 1, 2 or 3, as the row builder read it.
    [[nodiscard]] densora::report::ColumnKey Key(int column) const noexcept;
    [[nodiscard]] densora::report::SortKeys Keys() const noexcept;

    void SetState(int state) noexcept { state_ = static_cast<std::int8_t>(state); }
    // New figures after a compress or decompress: texts and keys change together.
    void Remeasure(std::int64_t size, std::int64_t onDisk);

    // The colour a state value gives a row; invalid: the list's own colour.
    [[nodiscard]] static QColor ColourOfState(int state);

private:
    void SetKeys(const densora::report::SortKeys& keys) noexcept;

    // Packed: the unit letters, the state and the name's length share one word.
    char sizeUnit_ = 0;
    char onDiskUnit_ = 0;
    std::int8_t state_ = 0;
    std::uint16_t nameSize_ = 0;
    std::uint8_t marks_ = 0;
    std::uint8_t estimateReason_ = 0;
    bool unreadWhole_ = false;
    std::uint8_t unreadError_ = 0;
    std::uint16_t unread_ = 0;
    std::int32_t icon_ = -1;
    std::int32_t sizeNumber_ = 0;
    std::int32_t onDiskNumber_ = 0;
    std::int32_t ratioNumber_ = 0;
    std::int64_t size_ = 0;
    std::int64_t onDisk_ = 0;
    const char* name_ = nullptr;
};

// The row as a window's row, else null (a row some other owner added).
[[nodiscard]] inline const TScanRow* AsScanRow(const TListItem* item) noexcept
{
    return item && typeid(*item) == typeid(TScanRow) ? static_cast<const TScanRow*>(item) : nullptr;
}
[[nodiscard]] inline TScanRow* AsScanRow(TListItem* item) noexcept
{
    return item && typeid(*item) == typeid(TScanRow) ? static_cast<TScanRow*>(item) : nullptr;
}
