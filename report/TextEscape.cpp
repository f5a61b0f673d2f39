#include "report/TextEscape.h"

#include "voxutils/text/TextUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace densora::report {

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
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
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
        const std::size_t len = Utf8SequenceLength(bytes, i);
        if (len > 0) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\\ufffd";
            i += Utf8InvalidRunLength(bytes, i);
        }
    }
    out += '"';
    return out;
}

bool ValidUtf8(const std::string& bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = Utf8SequenceLength(bytes, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

std::string Base64(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
        out += n > 2 ? kBase64[v & 63] : '=';
    }
    return out;
}

bool FromBase64(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (at == nullptr || pad > 0)
                return false;
            v = (v << 6) | static_cast<std::uint32_t>(at - kBase64);
        }
        bytes += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2)
            bytes += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1)
            bytes += static_cast<char>(v & 0xFF);
    }
    return true;
}

std::string JsonNameFields(const std::string& key, const std::string& bytes, const char* sep)
{
    std::string out = "\"" + key + "\": " + JsonString(bytes);
    if (!ValidUtf8(bytes))
        out += sep + ("\"" + key + "_bytes\": \"" + Base64(bytes) + "\"");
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
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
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
        const std::size_t len = Utf8SequenceLength(text, i);
        i += len > 0 ? len : 1;
        ++width;
    }
    return width;
}

std::string Pad(const std::string& text, std::size_t width, bool right)
{
    const std::size_t w = DisplayWidth(text);
    if (w >= width)
        return text;
    const std::string fill(width - w, ' ');
    return right ? fill + text : text + fill;
}

} // namespace densora::report
