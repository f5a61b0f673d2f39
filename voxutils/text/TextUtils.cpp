#include "voxutils/text/TextUtils.h"

namespace {

template <typename Char>
std::basic_string<Char> BeforeChar(std::basic_string_view<Char> text, Char ch)
{
    const auto at = text.find(ch);
    return std::basic_string<Char>(at == std::basic_string_view<Char>::npos ? text : text.substr(0, at));
}

// What a byte promises as the start of a UTF-8 sequence: its length (0: it
// starts none) and the range its second byte must fall in, which rules out
// overlong forms, surrogates and values past U+10FFFF.
struct Lead {
    std::size_t length;
    unsigned char lo;
    unsigned char hi;
};

Lead LeadOf(unsigned char c) noexcept
{
    if (c < 0x80)
        return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// How many bytes from s[i] on fit the sequence its lead byte starts: all of
// it when valid, else the lead and the continuation bytes that could still
// have belonged to it; at least 1.
std::size_t FittingBytesAt(std::string_view s, std::size_t i, const Lead& lead) noexcept
{
    std::size_t n = 1;
    while (n < lead.length && i + n < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i + n]);
        if (d < (n == 1 ? lead.lo : 0x80) || d > (n == 1 ? lead.hi : 0xBF))
            break;
        ++n;
    }
    return n;
}

} // namespace

std::string TextBeforeChar(std::string_view Text, char Ch)
{
    return BeforeChar(Text, Ch);
}

std::u16string TextBeforeChar(std::u16string_view Text, char16_t Ch)
{
    return BeforeChar(Text, Ch);
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) noexcept
{
    const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
    return lead.length != 0 && FittingBytesAt(s, i, lead) == lead.length ? lead.length : 0;
}

std::size_t Utf8InvalidRunLength(std::string_view s, std::size_t i) noexcept
{
    return FittingBytesAt(s, i, LeadOf(static_cast<unsigned char>(s[i])));
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
