#include "cli/TextEscape.h"

#include "voxutils/text/TextUtils.h"

#include <cstdint>
#include <cstdio>

namespace densora::cli {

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
        // A length of 0 means that no valid sequence starts at i.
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
        // Doubling the backslash keeps a name holding a backslash and a t apart from one holding a
        // tab.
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
                // Consumes the second byte too, so the loop does not see it again: C2 9B gives
                // \xc2\x9b.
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
        // An invalid byte still advances by one, or the loop would never end.
        i += len > 0 ? len : 1;
        ++width;
    }
    return width;
}

std::string Pad(const std::string& text, std::size_t width, bool right)
{
    const std::size_t w = DisplayWidth(text);
    // This test also keeps width - w from wrapping around, as both are unsigned.
    if (w >= width)
        return text;
    const std::string fill(width - w, ' ');
    return right ? fill + text : text + fill;
}

} // namespace densora::cli
