#include "shell/qt/NameEdit.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace densora::shell {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at name[at] and its code point; 0
// where the byte starts none (overlong forms, surrogates and values past
// U+10FFFF do not count as valid).
std::size_t DecodeOne(const std::string& name, std::size_t at, char32_t& point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > name.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    point = value;
    return length;
}

// The text and, for each of its UTF-16 units, where its bytes start in the
// name (one more entry: the name's end). The second unit of a pair starts
// where its first does, so that no cut falls between them.
struct Decoded {
    QString text;
    std::vector<std::size_t> starts;
};

Decoded Decode(const std::string& name)
{
    Decoded d;
    std::size_t at = 0;
    while (at < name.size()) {
        char32_t point = 0;
        std::size_t length = DecodeOne(name, at, point);
        if (length == 0) {
            point = kReplacement;
            length = 1;
        }
        const QString unit = QString::fromUcs4(&point, 1);
        for (qsizetype i = 0; i < unit.size(); ++i)
            d.starts.push_back(at);
        d.text += unit;
        at += length;
    }
    d.starts.push_back(name.size());
    return d;
}

} // namespace

QString EditableName(const std::string& name)
{
    return Decode(name).text;
}

std::string NameFromEdit(const std::string& oldName, const QString& edited)
{
    const Decoded old = Decode(oldName);
    const qsizetype oldSize = old.text.size();
    const qsizetype newSize = edited.size();
    qsizetype prefix = 0;
    while (prefix < oldSize && prefix < newSize && old.text[prefix] == edited[prefix])
        ++prefix;
    // Never inside a surrogate pair.
    if (prefix > 0 && prefix < oldSize && old.text[prefix].isLowSurrogate())
        --prefix;
    qsizetype suffix = 0;
    while (suffix < oldSize - prefix && suffix < newSize - prefix &&
           old.text[oldSize - 1 - suffix] == edited[newSize - 1 - suffix])
        ++suffix;
    if (suffix > 0 && oldSize - suffix < oldSize && old.text[oldSize - suffix].isLowSurrogate())
        --suffix;
    const std::size_t keepFront = old.starts[static_cast<std::size_t>(prefix)];
    const std::size_t keepBack = old.starts[static_cast<std::size_t>(oldSize - suffix)];
    const QByteArray middle = edited.mid(prefix, newSize - prefix - suffix).toUtf8();
    std::string bytes = oldName.substr(0, keepFront);
    bytes.append(middle.constData(), static_cast<std::size_t>(middle.size()));
    bytes += oldName.substr(keepBack);
    return bytes;
}

} // namespace densora::shell
