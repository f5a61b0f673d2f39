#include "voxutils/settings/RegistryFormat.h"

#include "voxutils/text/TextUtils.h"

#include <algorithm>
#include <array>

namespace densora::voxutils::registry {

namespace {

constexpr std::array<std::string_view, 5> RootNames = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                                       "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

bool IsRootName(std::string_view name)
{
    return std::any_of(RootNames.begin(), RootNames.end(), [&](std::string_view r) { return NamesEqual(r, name); });
}

bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

constexpr char Digits[] = "0123456789abcdef";

int HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Valid UTF-8 without control characters: the texts that may stand in quotes.
bool IsPlainText(std::string_view s) noexcept
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        const std::size_t n = Utf8SequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The registry editor's layout of a hex list: "xx," items, lines of at most
// 80 columns, a backslash where a line continues, two blanks before the rest.
void AppendHexList(std::string& out, std::string prefix, std::string_view bytes)
{
    std::string line = std::move(prefix);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool last = i + 1 == bytes.size();
        if (line.size() + (last ? 2 : 3) > 79) {
            out += line;
            out += "\\\n";
            line = "  ";
        }
        line += Digits[b >> 4];
        line += Digits[b & 0xF];
        if (!last)
            line += ',';
    }
    out += line;
    out += '\n';
}

std::string TypeText(std::uint32_t type)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), Digits[type & 0xF]);
        type >>= 4;
    } while (type != 0);
    return "hex(" + digits + "):";
}

void AppendValue(std::string& out, const Value& v)
{
    std::string head = v.Name.empty() ? std::string("@") : Quote(v.Name);
    head += '=';
    switch (v.Type) {
    case REG_SZ:
        if (IsPlainText(v.Data)) {
            out += head + Quote(v.Data) + '\n';
            return;
        }
        AppendHexList(out, head + TypeText(REG_SZ), Utf16LeBytes(BytesToUtf16(v.Data) + u'\0'));
        return;
    case REG_EXPAND_SZ:
        AppendHexList(out, head + TypeText(REG_EXPAND_SZ), Utf16LeBytes(BytesToUtf16(v.Data) + u'\0'));
        return;
    case REG_MULTI_SZ: {
        // Data already ends each text with a NUL; one more closes the list.
        std::u16string units = BytesToUtf16(v.Data);
        units += u'\0';
        AppendHexList(out, head + TypeText(REG_MULTI_SZ), Utf16LeBytes(units));
        return;
    }
    case REG_DWORD:
        if (v.Data.size() == 4) {
            std::uint32_t d = 0;
            for (int i = 3; i >= 0; --i)
                d = (d << 8) | static_cast<unsigned char>(v.Data[static_cast<std::size_t>(i)]);
            char buf[9];
            for (int i = 7; i >= 0; --i) {
                buf[i] = Digits[d & 0xF];
                d >>= 4;
            }
            buf[8] = '\0';
            out += head + "dword:" + buf + '\n';
            return;
        }
        break;
    case REG_BINARY:
        AppendHexList(out, head + "hex:", v.Data);
        return;
    default:
        break;
    }
    AppendHexList(out, head + TypeText(v.Type), v.Data);
}

void AppendKey(std::string& out, const Key& key, const std::string& path)
{
    out += '[';
    out += path;
    out += "]\n";
    for (const Value& v : key.Values())
        AppendValue(out, v);
    out += '\n';
    for (const auto& sub : key.SubKeys())
        AppendKey(out, *sub, path + '\\' + sub->Name());
}

// Line-by-line reader over the file text.
class Parser final {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    ParseResult Run();

private:
    bool NextLine(std::string_view& line)
    {
        if (pos_ >= text_.size())
            return false;
        const std::size_t end = text_.find('\n', pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(pos_, stop - pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        ++lineNo_;
        return true;
    }

    bool Fail(std::string text)
    {
        error_ = std::move(text);
        return false;
    }

    bool KeyLine(std::string_view line);
    bool ValueLine(std::string_view line);
    bool QuotedText(std::string_view& rest, std::string& out);
    bool HexData(std::string_view rest, std::string& bytes);
    bool DecodeTyped(std::uint32_t type, std::string_view bytes, std::string& data);

    std::string_view text_;
    std::size_t pos_ = 0;
    int lineNo_ = 0;
    std::string error_;
    Key root_;
    Key* current_ = nullptr;
};

ParseResult Parser::Run()
{
    ParseResult result;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF")
        pos_ = 3;
    std::string_view line;
    bool header = false;
    bool ok = true;
    while (ok && NextLine(line)) {
        const std::string_view t = TrimRight(TrimLeft(line));
        if (!header) {
            if (t.empty())
                continue;
            if (t != kHeaderLine) {
                ok = Fail("not a registry file of version 5.00");
                break;
            }
            header = true;
            continue;
        }
        if (t.empty() || t.front() == ';')
            continue;
        if (t.front() == '[')
            ok = KeyLine(t);
        else if (t.front() == '"' || t.front() == '@')
            ok = ValueLine(t);
        else
            ok = Fail("a line that is neither a key nor a value");
    }
    if (ok && !header) {
        ++lineNo_;
        ok = Fail("the file is empty");
    }
    if (!ok) {
        result.ErrorLine = lineNo_;
        result.ErrorText = error_;
        return result;
    }
    result.Ok = true;
    result.Root = std::move(root_);
    return result;
}

bool Parser::KeyLine(std::string_view t)
{
    if (t.size() < 2 || t.back() != ']')
        return Fail("a key line without its closing bracket");
    std::string_view inner = t.substr(1, t.size() - 2);
    const bool remove = !inner.empty() && inner.front() == '-';
    if (remove)
        inner.remove_prefix(1);
    const auto path = SplitKeyPath(inner);
    if (!path || path->empty() || !IsRootName(path->front()))
        return Fail("an invalid key path");
    if (remove) {
        root_.Delete(*path);
        current_ = nullptr;
        return true;
    }
    current_ = &root_.Create(*path);
    return true;
}

bool Parser::QuotedText(std::string_view& rest, std::string& out)
{
    // rest starts after the opening quote.
    out.clear();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
            rest.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == '"')) {
            out += rest[++i];
            continue;
        }
        out += c;
    }
    return Fail("a text without its closing quote");
}

bool Parser::HexData(std::string_view rest, std::string& bytes)
{
    std::string list;
    for (;;) {
        std::string_view part = TrimRight(rest);
        if (!part.empty() && part.back() == '\\') {
            part.remove_suffix(1);
            list.append(part);
            std::string_view next;
            if (!NextLine(next))
                return Fail("a continued line at the end of the file");
            rest = TrimLeft(next);
            continue;
        }
        list.append(part);
        break;
    }
    bytes.clear();
    std::string_view l = TrimLeft(list);
    while (!l.empty()) {
        const std::size_t comma = l.find(',');
        std::string_view item = TrimRight(TrimLeft(l.substr(0, comma)));
        const bool more = comma != std::string_view::npos;
        l = more ? l.substr(comma + 1) : std::string_view();
        if (item.empty()) {
            if (more || bytes.empty())
                return Fail("an empty item in a hex list");
            break; // one trailing comma
        }
        if (item.size() > 2)
            return Fail("a hex item longer than one byte");
        int v = 0;
        for (char c : item) {
            const int d = HexDigit(c);
            if (d < 0)
                return Fail("a hex item that is not hexadecimal");
            v = v * 16 + d;
        }
        bytes += static_cast<char>(v);
        l = TrimLeft(l);
        if (more && l.empty())
            break; // trailing comma at the very end
    }
    return true;
}

bool Parser::DecodeTyped(std::uint32_t type, std::string_view bytes, std::string& data)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        data.assign(bytes);
        return true;
    }
    if (bytes.size() % 2 != 0)
        return Fail("a text of an odd number of bytes");
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (type == REG_MULTI_SZ) {
        data.clear();
        std::size_t start = 0;
        while (start < units.size()) {
            std::size_t end = units.find(u'\0', start);
            if (end == start)
                break; // the empty text that closes the list
            if (end == std::u16string::npos)
                end = units.size();
            const auto text = Utf16ToBytes(std::u16string_view(units).substr(start, end - start));
            if (!text)
                return Fail("a text that is not valid UTF-16");
            data += *text;
            data += '\0';
            start = end + 1;
        }
        return true;
    }
    if (!units.empty() && units.back() == u'\0')
        units.pop_back();
    const auto text = Utf16ToBytes(units);
    if (!text)
        return Fail("a text that is not valid UTF-16");
    data = *text;
    return true;
}

bool Parser::ValueLine(std::string_view t)
{
    if (current_ == nullptr)
        return Fail("a value outside a key");
    std::string name;
    std::string_view rest = t;
    if (rest.front() == '@') {
        rest.remove_prefix(1);
    } else {
        rest.remove_prefix(1);
        if (!QuotedText(rest, name))
            return false;
        if (!IsValidValueName(name))
            return Fail("an invalid value name");
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=')
        return Fail("a value without '='");
    rest = TrimLeft(rest.substr(1));

    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        std::string text;
        if (!QuotedText(rest, text))
            return false;
        if (!TrimRight(rest).empty())
            return Fail("text after a quoted value");
        current_->SetValue(name, REG_SZ, std::move(text));
        return true;
    }
    if (TrimRight(rest) == "-") {
        current_->DeleteValue(name);
        return true;
    }
    if (rest.substr(0, 6) == "dword:") {
        const std::string_view digits = TrimRight(rest.substr(6));
        if (digits.empty() || digits.size() > 8)
            return Fail("a dword value that is not 1 to 8 hex digits");
        std::uint32_t d = 0;
        for (char c : digits) {
            const int h = HexDigit(c);
            if (h < 0)
                return Fail("a dword value that is not hexadecimal");
            d = (d << 4) | static_cast<std::uint32_t>(h);
        }
        std::string data(4, '\0');
        for (std::size_t i = 0; i < 4; ++i)
            data[i] = static_cast<char>((d >> (8 * i)) & 0xFF);
        current_->SetValue(name, REG_DWORD, std::move(data));
        return true;
    }
    if (rest.substr(0, 3) == "hex") {
        rest.remove_prefix(3);
        std::uint32_t type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos || close == 1 || close > 9)
                return Fail("an invalid hex value type");
            type = 0;
            for (char c : rest.substr(1, close - 1)) {
                const int h = HexDigit(c);
                if (h < 0)
                    return Fail("an invalid hex value type");
                type = (type << 4) | static_cast<std::uint32_t>(h);
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':')
            return Fail("a hex value without ':'");
        rest.remove_prefix(1);
        std::string bytes;
        if (!HexData(rest, bytes))
            return false;
        std::string data;
        if (!DecodeTyped(type, bytes, data))
            return false;
        current_->SetValue(name, type, std::move(data));
        return true;
    }
    return Fail("a value of unknown form");
}

} // namespace

std::string Utf16LeBytes(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

bool IsValidKeyName(std::string_view name) noexcept
{
    if (name.empty())
        return false;
    return name.find_first_of(std::string_view("\\\r\n\0", 4)) == std::string_view::npos;
}

bool IsValidValueName(std::string_view name) noexcept
{
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path)
{
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    std::vector<std::string> names;
    if (path.empty())
        return names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!IsValidKeyName(name) || names.size() > kMaxKeyDepth)
            return std::nullopt;
        names.emplace_back(name);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return names;
}

ParseResult ParseHive(std::string_view text)
{
    return Parser(text).Run();
}

std::string SerializeHive(const Key& root)
{
    std::string out(kHeaderLine);
    out += "\n\n";
    for (const auto& top : root.SubKeys())
        AppendKey(out, *top, top->Name());
    return out;
}

std::u16string BytesToUtf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = Utf8SequenceLength(bytes, i);
        const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
        if (n == 0) {
            out += static_cast<char16_t>(0xDC00 + b(0));
            ++i;
            continue;
        }
        char32_t cp = 0;
        switch (n) {
        case 1:
            cp = b(0);
            break;
        case 2:
            cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
            break;
        case 3:
            cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            break;
        default:
            cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            break;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

std::optional<std::string> Utf16ToBytes(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

} // namespace densora::voxutils::registry
