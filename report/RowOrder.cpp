#include "report/RowOrder.h"

#include "voxutils/text/SizeText.h"

#include <algorithm>
#include <limits>

namespace {

std::int32_t Clamp32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int32_t NumberDifference(const std::string& a, const std::string& b)
{
    return Clamp32(static_cast<std::int64_t>(ExtractNumber(a)) - ExtractNumber(b));
}

// The first letter of the two-letter unit ("K", "M", "G", "T").
char UnitLetter(const std::string& text)
{
    return text.size() >= 2 ? text[text.size() - 2] : '\0';
}

std::int32_t CompareSizeTexts(const std::string& a, const std::string& b)
{
    const char u1 = UnitLetter(a);
    const char u2 = UnitLetter(b);
    if (u1 == u2)
        return NumberDifference(a, b);
    switch (u1) {
    case 'K':
        return -1;
    case 'M':
        return (u2 == 'G' || u2 == 'T') ? -1 : 1;
    case 'G':
        return u2 == 'T' ? -1 : 1;
    case 'T':
        return 1;
    default:
        return 0;
    }
}

unsigned char FoldAsciiLower(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

} // namespace

std::int32_t CompareCaptions(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = FoldAsciiLower(static_cast<unsigned char>(a[i]));
        const int cb = FoldAsciiLower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    return Clamp32(static_cast<std::int64_t>(a.size()) - static_cast<std::int64_t>(b.size()));
}

std::int32_t ListCompareRows(const TRowTexts& a, const TRowTexts& b, int column)
{
    switch (column) {
    case 0:
        if (a.IsFolder != b.IsFolder)
            return a.IsFolder ? 1 : -1;
        return CompareCaptions(a.Caption, b.Caption);
    case 1:
        return CompareSizeTexts(a.SizeText, b.SizeText);
    case 2:
        return CompareSizeTexts(a.OnDiskText, b.OnDiskText);
    case 3:
        return NumberDifference(a.RatioText, b.RatioText);
    default:
        return 0;
    }
}
