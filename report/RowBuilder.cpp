#include "report/RowBuilder.h"

#include "voxutils/text/SizeText.h"

#include <cmath>
#include <limits>
#include <utility>

namespace densora::report {

namespace {

// The first letter of the two-letter unit ("K", "M", "G", "T").
char UnitLetter(const std::string& text) noexcept
{
    return text.size() >= 2 ? text[text.size() - 2] : '\0';
}

int Sign(std::int32_t a, std::int32_t b) noexcept
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int StateValue(std::int64_t size, std::int64_t onDisk, bool compressed, bool isFolder) noexcept
{
    int state = compressed ? kRowCompressed : (size > onDisk ? kRowSmallerOnDisk : 0);
    if (isFolder)
        state += kRowFolder;
    return state;
}

int SwitchedStateValue(int state, bool decompress) noexcept
{
    if (state < 0)
        state = 0;
    return decompress ? state & ~(kRowSmallerOnDisk | kRowCompressed) : state | kRowCompressed;
}

ColumnTexts ColumnTextsOf(std::int64_t size, std::int64_t onDisk)
{
    auto [sizeText, onDiskText] = FormatSizePair(size, onDisk);
    return ColumnTexts{std::move(sizeText), std::move(onDiskText), SavingText(size, onDisk)};
}

ColumnKey SortKeys::Of(int column) const noexcept
{
    switch (column) {
    case 1:
        return size;
    case 2:
        return onDisk;
    case 3:
        return ratio;
    default:
        return {};
    }
}

SortKeys SortKeysOf(const ColumnTexts& texts)
{
    SortKeys k;
    k.size = ColumnKey{UnitLetter(texts.size), ExtractNumber(texts.size)};
    k.onDisk = ColumnKey{UnitLetter(texts.onDisk), ExtractNumber(texts.onDisk)};
    k.ratio = ColumnKey{0, ExtractNumber(texts.ratio)};
    return k;
}

SizeFigures FiguresOf(std::int64_t size, std::int64_t other, std::int64_t base) noexcept
{
    SizeFigures f{size / base, other / base, 1};
    while (f.size > 10000 && f.unit < 4) {
        f.size /= base;
        f.other /= base;
        ++f.unit;
    }
    return f;
}

std::int64_t QuickSavingPercent(std::int64_t size, std::int64_t onDisk)
{
    if (size <= 0)
        return 0;
    const double ratio = static_cast<double>(size - onDisk) / static_cast<double>(size);
    const double percent = ratio * 100.0;
    const double below = std::floor(percent);
    const double fraction = percent - below;
    if (std::fabs(fraction - 0.5) < 1e-6 || !(std::fabs(percent) < 1e9))
        return SavingPercent(size, onDisk);
    return static_cast<std::int64_t>(fraction > 0.5 ? below + 1 : below);
}

ColumnKey ColumnKeyOf(std::int64_t size, std::int64_t onDisk, int column)
{
    // The figures the texts would show, without making them. A number too
    // large for the 32-bit word the comparison reads counts as 0, as
    // ExtractNumber gives it for such a text.
    const auto shown = [](std::int64_t v) -> std::int32_t {
        const bool fits =
            v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
        return fits ? static_cast<std::int32_t>(v) : 0;
    };
    if (column == 1 || column == 2) {
        static constexpr char kUnitLetters[] = {'\0', 'K', 'M', 'G', 'T'};
        const SizeFigures f = FiguresOf(size, onDisk);
        return ColumnKey{kUnitLetters[f.unit], shown(column == 1 ? f.size : f.other)};
    }
    if (column == 3)
        return ColumnKey{0, shown(QuickSavingPercent(size, onDisk))};
    return {};
}

std::uint64_t OrderedKey(const ColumnKey& key, int column) noexcept
{
    if (column != 1 && column != 2 && column != 3)
        return 0;
    std::uint64_t rank = 0;
    if (column != 3) {
        switch (key.unit) {
        case 'K':
            rank = 1;
            break;
        case 'M':
            rank = 2;
            break;
        case 'G':
            rank = 3;
            break;
        case 'T':
            rank = 4;
            break;
        default:
            break;
        }
    }
    return (rank << 32) | (static_cast<std::uint32_t>(key.number) ^ 0x80000000u);
}

int CompareColumnKeys(const ColumnKey& a, const ColumnKey& b, int column) noexcept
{
    if (column == 3)
        return Sign(a.number, b.number);
    if (column != 1 && column != 2)
        return 0;
    if (a.unit == b.unit)
        return Sign(a.number, b.number);
    switch (a.unit) {
    case 'K':
        return -1;
    case 'M':
        return (b.unit == 'G' || b.unit == 'T') ? -1 : 1;
    case 'G':
        return b.unit == 'T' ? -1 : 1;
    case 'T':
        return 1;
    default:
        return 0;
    }
}

BuiltRow BuildRow(TNewItemData&& item)
{
    BuiltRow row;
    row.iconIndex = item.IconIndex;
    row.compressed = item.Compressed;
    row.state = StateValue(item.Size, item.CompressedSize, item.Compressed, item.IsFolder);
    row.texts.Caption = std::move(item.Name);
    row.texts.IsFolder = item.IsFolder;
    Remeasure(row, item.Size, item.CompressedSize);
    return row;
}

void Remeasure(BuiltRow& row, std::int64_t size, std::int64_t onDisk)
{
    ColumnTexts texts = ColumnTextsOf(size, onDisk);
    row.size = size;
    row.onDisk = onDisk;
    row.keys = SortKeysOf(texts);
    row.texts.SizeText = std::move(texts.size);
    row.texts.OnDiskText = std::move(texts.onDisk);
    row.texts.RatioText = std::move(texts.ratio);
}

std::string FileSystemLine(const std::string& name, bool supportsCompression, const std::string& note)
{
    std::string line = "File System: " + name + "    (";
    line += supportsCompression ? kSupportsCompression : kNoCompression;
    if (!note.empty())
        line += "; " + note;
    line += ')';
    return line;
}

std::vector<std::string> EstimateReasonTexts(std::uint32_t reasons)
{
    using densora::platform::EstimateReason;
    const auto has = [&](EstimateReason r) { return (reasons & (1u << static_cast<unsigned>(r))) != 0; };
    std::vector<std::string> out;
    if (has(EstimateReason::ExactOff))
        out.emplace_back(kExactOffNote);
    // An estimate without a reason told is the helper's absence, as it
    // always was.
    if (has(EstimateReason::NoHelper) || has(EstimateReason::None))
        out.emplace_back(kProbeMissing);
    if (has(EstimateReason::HelperSilent))
        out.emplace_back(kProbeSilentNote);
    if (has(EstimateReason::Closed))
        out.emplace_back(kClosedNote);
    if (has(EstimateReason::NotAnswered))
        out.emplace_back(kProbeLeftOutNote);
    if (out.empty())
        out.emplace_back(kProbeMissing);
    return out;
}

std::string EstimateReasonsText(std::uint32_t reasons)
{
    std::string text;
    for (const std::string& t : EstimateReasonTexts(reasons))
        text += (text.empty() ? "" : "; ") + t;
    return text;
}

std::string SwitchingText(const std::string& path, bool decompress)
{
    return (decompress ? "Decompressing " : "Compressing ") + path + " ... ";
}

std::string Counted(std::int64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string UnreadableFoldersText(std::int64_t count)
{
    return Counted(count, "folder", "folders") + " could not be read";
}

std::string UnmeasuredEntriesText(std::int64_t count)
{
    return Counted(count, "entry", "entries") + " could not be measured";
}

std::string UnshownRowsText(std::int64_t count)
{
    return Counted(count, "row", "rows") + " could not be shown (counted in the totals)";
}

} // namespace densora::report
