#include "voxutils/text/SizeText.h"

#include "voxutils/text/FormatSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

constexpr const char* Units[] = {"Bytes", "KB", "MB", "GB", "TB"};
constexpr const char* SiUnits[] = {"Bytes", "kB", "MB", "GB", "TB"};
constexpr int LastUnit = 4;

// Writes |v| with exactly `decimals` digits after the point, rounding its
// exact decimal expansion half away from zero. v is a whole number of bytes
// divided by at most 1024^4, so 64 digits after the point hold all of it
// (glibc prints the exact expansion); rounding a shorter, already rounded
// form first would turn 1000.4999999999991 TB into 1,001 TB.
std::string FixedAwayFromZero(double v, int decimals, bool& negative)
{
    negative = std::signbit(v) && v != 0.0;
    v = std::fabs(v);
    if (!std::isfinite(v))
        return "0";
    constexpr int kExactDigits = 64;
    const int length = std::snprintf(nullptr, 0, "%.*f", kExactDigits, v);
    if (length <= 0)
        return "0";
    std::string exact(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(exact.data(), exact.size(), "%.*f", kExactDigits, v);
    exact.resize(static_cast<std::size_t>(length));
    // The C library writes the locale's decimal point, whatever it is.
    const std::size_t point = exact.find_first_not_of("0123456789");
    // The kept digits, integer part and `decimals` fraction digits, without the point.
    std::string kept = exact.substr(0, point) + exact.substr(point + 1, static_cast<std::size_t>(decimals));
    // The first dropped digit decides: 5 and more is at least the half.
    if (exact[point + 1 + static_cast<std::size_t>(decimals)] >= '5') {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9')
            kept[--i] = '0';
        if (i > 0)
            ++kept[i - 1];
        else
            kept.insert(kept.begin(), '1');
    }
    const std::size_t intLen = kept.size() - static_cast<std::size_t>(decimals);
    std::string out = kept.substr(0, intLen);
    if (decimals > 0)
        out += '.' + kept.substr(intLen);
    if (negative && out.find_first_not_of("0.") == std::string::npos)
        negative = false; // no "-0"
    return out;
}

std::string Group(const std::string& intPart, const std::string& sep)
{
    if (sep.empty() || intPart.size() <= 3)
        return intPart;
    std::string out;
    const std::size_t first = intPart.size() % 3 == 0 ? 3 : intPart.size() % 3;
    out.append(intPart, 0, first);
    for (std::size_t i = first; i < intPart.size(); i += 3) {
        out += sep;
        out.append(intPart, i, 3);
    }
    return out;
}

bool IsTrimmed(unsigned char c)
{
    return c <= ' ';
}

bool ReadInt32(std::string_view word, std::int32_t& value)
{
    if (word.empty())
        return false;
    std::size_t i = 0;
    bool neg = false;
    if (word[0] == '+' || word[0] == '-') {
        neg = word[0] == '-';
        i = 1;
    }
    if (i == word.size())
        return false;
    std::int64_t v = 0;
    for (; i < word.size(); ++i) {
        const char c = word[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            return false;
    }
    if (neg)
        v = -v;
    if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min())
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

} // namespace

std::string FormatByteSize(std::int32_t Decimals, std::int64_t Size)
{
    return FormatByteSize(Decimals, Size, FormatSettings());
}

namespace {

// base: 1024 for the window's units, 1000 for SI ones.
std::string ByteSizeText(std::int32_t Decimals, std::int64_t Size, const TFormatSettings& Settings, double base,
                         const char* const* units)
{
    const double threshold = Decimals == 0 ? 100000.0 : Decimals == 1 ? 10000.0 : 1000.0;
    double v = static_cast<double>(Size);
    int i = 0;
    while (threshold < v && i < LastUnit) {
        v = v / base;
        ++i;
    }
    const int decimals = Decimals < 0 ? 0 : (Decimals > 18 ? 18 : Decimals);
    const TFormatSettings& fs = Settings;
    bool negative = false;
    const std::string fixed = FixedAwayFromZero(v, decimals, negative);
    const std::size_t dot = fixed.find('.');
    std::string text = Group(fixed.substr(0, dot), fs.ThousandSeparator);
    if (dot != std::string::npos)
        text += fs.DecimalSeparator + fixed.substr(dot + 1);
    std::string result;
    result.reserve(text.size() + 8);
    if (negative)
        result += '-';
    result += text;
    result += ' ';
    result += units[i];
    return result;
}

} // namespace

std::string FormatByteSize(std::int32_t Decimals, std::int64_t Size, const TFormatSettings& Settings)
{
    return ByteSizeText(Decimals, Size, Settings, 1024.0, Units);
}

std::string FormatByteSizeSi(std::int32_t Decimals, std::int64_t Size)
{
    return ByteSizeText(Decimals, Size, FormatSettings(), 1000.0, SiUnits);
}

std::pair<std::string, std::string> FormatSizePair(std::int64_t Size, std::int64_t OtherSize)
{
    int i = 1;
    std::int64_t a = Size / 1024;
    std::int64_t b = OtherSize / 1024;
    while (a > 10000 && i < LastUnit) {
        a /= 1024;
        b /= 1024;
        ++i;
    }
    return {std::to_string(a) + " " + Units[i], std::to_string(b) + " " + Units[i]};
}

std::pair<std::string, std::string> FormatSizePairSi(std::int64_t Size, std::int64_t OtherSize)
{
    int i = 1;
    std::int64_t a = Size / 1000;
    std::int64_t b = OtherSize / 1000;
    while (a > 10000 && i < LastUnit) {
        a /= 1000;
        b /= 1000;
        ++i;
    }
    return {std::to_string(a) + " " + SiUnits[i], std::to_string(b) + " " + SiUnits[i]};
}

std::int32_t ExtractNumber(const std::string& Text)
{
    // A view: the list's sort calls this for every comparison.
    std::string_view text = Text;
    while (!text.empty()) {
        std::size_t p = text.find(' ');
        p = p == std::string_view::npos ? text.size() : p + 1; // 1-based position → count
        std::size_t b = 0, e = p;
        while (b < e && IsTrimmed(static_cast<unsigned char>(text[b])))
            ++b;
        while (e > b && IsTrimmed(static_cast<unsigned char>(text[e - 1])))
            --e;
        std::int32_t n = 0;
        if (ReadInt32(text.substr(b, e - b), n) && n != 0)
            return n;
        text = text.substr(p, 10000);
    }
    return 0;
}

std::int64_t SavingPercent(std::int64_t Size, std::int64_t OnDisk)
{
    if (Size <= 0)
        return 0;
    const double ratio = static_cast<double>(Size - OnDisk) / static_cast<double>(Size);
    // The product is taken in extended precision so that 12.5 stays a tie.
    const long double percent = static_cast<long double>(ratio) * 100.0L;
    return static_cast<std::int64_t>(std::nearbyintl(percent));
}

std::string SavingText(std::int64_t Size, std::int64_t OnDisk)
{
    return std::to_string(SavingPercent(Size, OnDisk)) + " %";
}
