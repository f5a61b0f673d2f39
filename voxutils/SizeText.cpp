#include "voxutils/SizeText.h"

#include "voxutils/FormatSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr const char* Units[] = {"Bytes", "KB", "MB", "GB", "TB"};
constexpr int LastUnit = 4;

// Writes |v| with exactly `decimals` digits after the point, rounding the
// decimal expansion half away from zero. Going through 15 significant digits
// first keeps 1.005 from becoming 1.00 because of its binary neighbour.
std::string FixedAwayFromZero(double v, int decimals, bool& negative)
{
    negative = std::signbit(v) && v != 0.0;
    v = std::fabs(v);
    if (!std::isfinite(v))
        return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", v);
    // buf: d.dddddddddddddde±XX
    std::string digits;
    digits += buf[0];
    digits.append(buf + 2, 14);
    const int exp10 = std::atoi(buf + 17);
    // digits represent 0.d1d2… × 10^(exp10 + 1)
    const int intDigits = exp10 + 1;
    const int keep = intDigits + decimals; // digits kept before rounding
    std::string kept;
    bool roundUp = false;
    if (keep <= 0) {
        kept = "";
        roundUp = keep == 0 && digits[0] >= '5';
    } else {
        if (static_cast<std::size_t>(keep) < digits.size()) {
            kept = digits.substr(0, static_cast<std::size_t>(keep));
            roundUp = digits[static_cast<std::size_t>(keep)] >= '5';
        } else {
            kept = digits + std::string(static_cast<std::size_t>(keep) - digits.size(), '0');
        }
    }
    int total = std::max(keep, 0);
    if (roundUp) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
            kept[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i >= 0)
            ++kept[static_cast<std::size_t>(i)];
        else {
            kept.insert(kept.begin(), '1');
            ++total;
        }
    }
    // total digits, of which the last `decimals` are the fraction.
    if (static_cast<int>(kept.size()) < decimals + 1)
        kept.insert(0, static_cast<std::size_t>(decimals + 1) - kept.size(), '0');
    const std::size_t intLen = kept.size() - static_cast<std::size_t>(decimals);
    std::string out = kept.substr(0, intLen);
    // Strip leading zeros of the integer part but keep one digit.
    const std::size_t nz = out.find_first_not_of('0');
    out = nz == std::string::npos ? "0" : out.substr(nz);
    if (decimals > 0)
        out += '.' + kept.substr(intLen);
    (void)total;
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

bool IsTrimmed(unsigned char c) { return c <= ' '; }

bool ReadInt32(const std::string& word, std::int32_t& value)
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
    const double threshold = Decimals == 0 ? 100000.0 : Decimals == 1 ? 10000.0 : 1000.0;
    double v = static_cast<double>(Size);
    int i = 0;
    while (threshold < v && i < LastUnit) {
        v = v / 1024.0;
        ++i;
    }
    const int decimals = Decimals < 0 ? 0 : (Decimals > 18 ? 18 : Decimals);
    const TFormatSettings fs = FormatSettings();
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
    result += Units[i];
    return result;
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

std::int32_t ExtractNumber(const std::string& Text)
{
    std::string text = Text;
    while (!text.empty()) {
        std::size_t p = text.find(' ');
        p = p == std::string::npos ? text.size() : p + 1; // 1-based position → count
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
