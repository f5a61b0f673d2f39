#include "cli/TextEscape.h"

#include <cstdint>
#include <cstdio>

namespace densora::cli {

namespace {

// What a byte promises as the start of a UTF-8 sequence: its length (0: it
// starts none) and the range its second byte must fall in, which rules out
// overlong forms, surrogates and values past U+10FFFF.
struct Lead {
    std::size_t length;
    unsigned char lo;
    unsigned char hi;
};

Lead LeadOf(unsigned char c)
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
// have belonged to it (the "maximal subpart"); at least 1.
std::size_t FittingBytesAt(const std::string& s, std::size_t i, const Lead& lead)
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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8SequenceAt(const std::string& s, std::size_t i)
{
    const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
    return lead.length != 0 && FittingBytesAt(s, i, lead) == lead.length ? lead.length : 0;
}

// How many bytes one U+FFFD stands for.
std::size_t InvalidRunAt(const std::string& s, std::size_t i)
{
    return FittingBytesAt(s, i, LeadOf(static_cast<unsigned char>(s[i])));
}

} // namespace

std::string JsonString(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const std::size_t len = Utf8SequenceAt(bytes, i);
        if (len > 0) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\\ufffd";
            i += InvalidRunAt(bytes, i);
        }
    }
    out += '"';
    return out;
}

std::string EscapeField(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto hex = [&out](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                hex(c);
            } else if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
                // U+0080 to U+009F are control characters too: a terminal
                // takes U+009B as the start of a command sequence.
                hex(c);
                hex(static_cast<unsigned char>(bytes[++i]));
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::size_t DisplayWidth(const std::string& text)
{
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = Utf8SequenceAt(text, i);
        i += len > 0 ? len : 1;
        ++width;
    }
    return width;
}

} // namespace densora::cli
