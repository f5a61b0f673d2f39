#include "voxutils/version/VersionResource.h"

#include "platform/UniqueFd.h"
#include "voxutils/text/TextUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace densora::voxutils {

namespace {

// ---------------------------------------------------------------------------
// Little helpers over spans; every access is checked by the caller's bounds.

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

constexpr std::size_t Align4(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

// UTF-16LE code units in [begin, end) up to the first zero, as UTF-8. A lone
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::span<const std::uint8_t> b, std::size_t begin, std::size_t end)
{
    std::string out;
    std::size_t at = begin;
    while (at + 2 <= end) {
        const char32_t u = Le16(b, at);
        at += 2;
        if (u == 0)
            break;
        if (u >= 0xD800 && u <= 0xDBFF && at + 2 <= end) {
            const char32_t low = Le16(b, at);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 2;
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
    }
    return out;
}

// One node of the block: wLength, wValueLength, wType, the zero-terminated
// key, padding to 32 bits, the value, padding, the children. Offsets are
// relative to the block's start, which is where the alignment counts from.
struct TNode final {
    std::size_t End = 0;
    std::size_t KeyBegin = 0;
    std::size_t KeyEnd = 0; // the terminator's offset
    std::size_t ValueBegin = 0;
    std::size_t ValueEnd = 0;
    std::size_t ChildrenBegin = 0;
    std::uint16_t ValueLength = 0;
    std::uint16_t Type = 0;
};

std::optional<TNode> ParseNode(std::span<const std::uint8_t> b, std::size_t begin, std::size_t limit)
{
    if (begin > limit || limit - begin < 6)
        return std::nullopt;
    const std::size_t length = Le16(b, begin);
    // A node shorter than its header, or longer than its parent, is damage.
    if (length < 6 || length > limit - begin)
        return std::nullopt;
    TNode n;
    n.End = begin + length;
    n.ValueLength = Le16(b, begin + 2);
    n.Type = Le16(b, begin + 4);
    n.KeyBegin = begin + 6;
    std::size_t at = n.KeyBegin;
    for (;;) {
        if (at + 2 > n.End)
            return std::nullopt; // key without terminator
        if (Le16(b, at) == 0)
            break;
        at += 2;
    }
    n.KeyEnd = at;
    const std::size_t valueBytes = n.Type == 1 ? std::size_t{n.ValueLength} * 2 : n.ValueLength;
    const std::size_t valueBegin = Align4(n.KeyEnd + 2);
    n.ValueBegin = std::min(valueBegin, n.End);
    n.ValueEnd = std::min(valueBegin + valueBytes, n.End);
    n.ChildrenBegin = std::min(Align4(valueBegin + valueBytes), n.End);
    return n;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool KeyEquals(std::span<const std::uint8_t> b, const TNode& n, std::string_view name)
{
    // Keys are plain ASCII in practice; any other unit simply never matches.
    if ((n.KeyEnd - n.KeyBegin) / 2 != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::uint16_t u = Le16(b, n.KeyBegin + 2 * i);
        if (u >= 0x80 || AsciiLower(static_cast<char>(u)) != AsciiLower(name[i]))
            return false;
    }
    return true;
}

std::optional<TNode> FindChild(std::span<const std::uint8_t> b, const TNode& parent, std::string_view name)
{
    std::size_t at = parent.ChildrenBegin;
    while (at < parent.End) {
        const auto child = ParseNode(b, at, parent.End);
        if (!child)
            return std::nullopt;
        if (KeyEquals(b, *child, name))
            return child;
        at = Align4(child->End); // always moves on: a node is at least 6 bytes
    }
    return std::nullopt;
}

std::optional<TNode> WalkPath(std::span<const std::uint8_t> b, std::string_view path)
{
    auto node = ParseNode(b, 0, b.size());
    if (!node || !KeyEquals(b, *node, "VS_VERSION_INFO"))
        return std::nullopt;
    // No real path has more than three parts; a longer one is no query of ours.
    constexpr int kMaxParts = 8;
    int parts = 0;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t sep = path.find('\\', pos);
        const std::size_t stop = sep == std::string_view::npos ? path.size() : sep;
        if (stop > pos) {
            if (++parts > kMaxParts)
                return std::nullopt;
            node = FindChild(b, *node, path.substr(pos, stop - pos));
            if (!node)
                return std::nullopt;
        }
        pos = stop + 1;
    }
    return node;
}

// ---------------------------------------------------------------------------
// Executable images.

bool ReadBytes(const TByteSource& src, std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out)
{
    const std::uint64_t size = src.Size();
    if (offset > size || count > size - offset)
        return false;
    out.assign(count, 0);
    return count == 0 || src.ReadAt(offset, out.data(), count);
}

struct TReader final {
    const TByteSource& Src;
    bool BigEndian = false;

    bool Get(std::uint64_t offset, std::size_t width, std::uint64_t& value) const
    {
        std::uint8_t raw[8] = {};
        if (width > sizeof raw || offset > Src.Size() || width > Src.Size() - offset || !Src.ReadAt(offset, raw, width))
            return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = BigEndian ? (width - 1 - i) * 8 : i * 8;
            value |= std::uint64_t{raw[i]} << shift;
        }
        return true;
    }
};

// The block starting at Offset, trimmed to its root node's length. Available
// is how many bytes the container grants it.
std::vector<std::uint8_t> TakeBlock(const TByteSource& src, std::uint64_t offset, std::uint64_t available)
{
    std::vector<std::uint8_t> block;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available, kMaxVersionBlockSize));
    if (want < 6 || !ReadBytes(src, offset, want, block))
        return {};
    const std::size_t length = Le16(block, 0);
    if (length < 6 || length > block.size())
        return {};
    block.resize(length);
    return block;
}

// ELF: the section named kVersionSectionName, in 32- or 64-bit files of
// either byte order.
std::vector<std::uint8_t> FindInElf(const TByteSource& src)
{
    std::uint8_t ident[16];
    if (src.Size() < sizeof ident || !src.ReadAt(0, ident, sizeof ident))
        return {};
    const bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return {};
    const TReader r{src, ident[5] == 2};

    std::uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    const bool headerOk =
        is64
            ? (r.Get(0x28, 8, shoff) && r.Get(0x3A, 2, shentsize) && r.Get(0x3C, 2, shnum) && r.Get(0x3E, 2, shstrndx))
            : (r.Get(0x20, 4, shoff) && r.Get(0x2E, 2, shentsize) && r.Get(0x30, 2, shnum) && r.Get(0x32, 2, shstrndx));
    const std::uint64_t minEntry = is64 ? 64 : 40;
    if (!headerOk || shoff == 0 || shoff >= src.Size() || shentsize < minEntry)
        return {};

    struct TSection {
        std::uint64_t Name = 0, Type = 0, Offset = 0, Size = 0, Link = 0;
    };
    const auto section = [&](std::uint64_t index, TSection& s) {
        if (index >= (src.Size() - shoff) / shentsize)
            return false;
        const std::uint64_t at = shoff + index * shentsize;
        return is64 ? (r.Get(at, 4, s.Name) && r.Get(at + 4, 4, s.Type) && r.Get(at + 24, 8, s.Offset) &&
                       r.Get(at + 32, 8, s.Size) && r.Get(at + 40, 4, s.Link))
                    : (r.Get(at, 4, s.Name) && r.Get(at + 4, 4, s.Type) && r.Get(at + 16, 4, s.Offset) &&
                       r.Get(at + 20, 4, s.Size) && r.Get(at + 24, 4, s.Link));
    };

    // Many sections: the counts move into section 0.
    if (shnum == 0 || shstrndx == 0xFFFF) {
        TSection first;
        if (!section(0, first))
            return {};
        if (shnum == 0)
            shnum = first.Size;
        if (shstrndx == 0xFFFF)
            shstrndx = first.Link;
    }
    // Bounded by what the file can hold, so a forged count costs nothing.
    constexpr std::uint64_t kMaxSections = 1u << 20;
    if (shnum > kMaxSections || shstrndx >= shnum)
        return {};
    TSection names;
    if (!section(shstrndx, names) || names.Type == 8 /* SHT_NOBITS */)
        return {};

    constexpr std::uint64_t kSHT_NOBITS = 8;
    const std::size_t wanted = kVersionSectionName.size() + 1;
    std::vector<std::uint8_t> name;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        TSection s;
        if (!section(i, s))
            return {};
        if (s.Type == kSHT_NOBITS || s.Name >= names.Size || names.Size - s.Name < wanted)
            continue;
        if (!ReadBytes(src, names.Offset + s.Name, wanted, name))
            continue;
        if (std::memcmp(name.data(), kVersionSectionName.data(), kVersionSectionName.size()) != 0 || name.back() != 0)
            continue;
        return TakeBlock(src, s.Offset, s.Size);
    }
    return {};
}

// PE: resource type 16 (RT_VERSION), name 1 (VS_VERSION_INFO) when present,
// else the first name, then the first language.
std::vector<std::uint8_t> FindInPe(const TByteSource& src)
{
    const TReader r{src, false};
    std::uint64_t lfanew = 0, signature = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    if (!r.Get(0x3C, 4, lfanew) || !r.Get(lfanew, 4, signature) || signature != 0x00004550)
        return {};
    const std::uint64_t coff = lfanew + 4;
    const std::uint64_t optional = coff + 20;
    if (!r.Get(coff + 2, 2, sectionCount) || !r.Get(coff + 16, 2, optionalSize) || !r.Get(optional, 2, magic))
        return {};
    std::uint64_t dirCountAt = 0, dirsAt = 0;
    if (magic == 0x10B) {
        dirCountAt = optional + 92;
        dirsAt = optional + 96;
    } else if (magic == 0x20B) {
        dirCountAt = optional + 108;
        dirsAt = optional + 112;
    } else {
        return {};
    }
    constexpr std::uint64_t kResourceDir = 2;
    std::uint64_t dirCount = 0, resourceRva = 0;
    if (!r.Get(dirCountAt, 4, dirCount) || dirCount <= kResourceDir ||
        dirsAt + (kResourceDir + 1) * 8 > optional + optionalSize ||
        !r.Get(dirsAt + kResourceDir * 8, 4, resourceRva) || resourceRva == 0)
        return {};

    const std::uint64_t sectionsAt = optional + optionalSize;
    // Maps a relative virtual address to a file offset with Count bytes
    // behind it inside one section's raw data.
    const auto rvaToOffset = [&](std::uint64_t rva, std::uint64_t count, std::uint64_t& offset) {
        for (std::uint64_t i = 0; i < sectionCount; ++i) {
            const std::uint64_t at = sectionsAt + i * 40;
            std::uint64_t vsize = 0, va = 0, rawSize = 0, rawAt = 0;
            if (!r.Get(at + 8, 4, vsize) || !r.Get(at + 12, 4, va) || !r.Get(at + 16, 4, rawSize) ||
                !r.Get(at + 20, 4, rawAt))
                return false;
            const std::uint64_t span = std::max(vsize, rawSize);
            if (rva < va || rva - va >= span)
                continue;
            const std::uint64_t into = rva - va;
            if (into >= rawSize || count > rawSize - into)
                return false;
            offset = rawAt + into;
            return true;
        }
        return false;
    };

    struct TEntry {
        std::uint64_t Name = 0, Target = 0;
    };
    // Entries of the directory at resource offset Dir; capped by what the
    // 16-bit counts allow.
    const auto entries = [&](std::uint64_t dir, std::vector<TEntry>& out) {
        out.clear();
        std::uint64_t at = 0, named = 0, ids = 0;
        if (!rvaToOffset(resourceRva + dir, 16, at) || !r.Get(at + 12, 2, named) || !r.Get(at + 14, 2, ids))
            return false;
        const std::uint64_t count = named + ids;
        std::uint64_t first = 0;
        if (!rvaToOffset(resourceRva + dir + 16, count * 8, first))
            return false;
        std::vector<std::uint8_t> raw;
        if (!ReadBytes(src, first, count * 8, raw))
            return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::span<const std::uint8_t> e(raw.data() + i * 8, 8);
            out.push_back(
                {std::uint64_t{e[0]} | std::uint64_t{e[1]} << 8 | std::uint64_t{e[2]} << 16 | std::uint64_t{e[3]} << 24,
                 std::uint64_t{e[4]} | std::uint64_t{e[5]} << 8 | std::uint64_t{e[6]} << 16 |
                     std::uint64_t{e[7]} << 24});
        }
        return true;
    };
    constexpr std::uint64_t kHigh = 0x80000000u;
    constexpr std::uint64_t kRtVersion = 16;
    constexpr std::uint64_t kVsVersionInfo = 1;

    std::vector<TEntry> list;
    if (!entries(0, list))
        return {};
    std::optional<std::uint64_t> typeDir;
    for (const TEntry& e : list)
        if (e.Name == kRtVersion && (e.Target & kHigh)) {
            typeDir = e.Target & ~kHigh;
            break;
        }
    if (!typeDir || !entries(*typeDir, list))
        return {};
    std::optional<std::uint64_t> nameDir;
    for (const TEntry& e : list) {
        if (!(e.Target & kHigh))
            continue;
        if (!nameDir || e.Name == kVsVersionInfo)
            nameDir = e.Target & ~kHigh;
        if (e.Name == kVsVersionInfo)
            break;
    }
    if (!nameDir || !entries(*nameDir, list))
        return {};
    for (const TEntry& e : list) {
        if (e.Target & kHigh)
            continue;
        std::uint64_t dataEntry = 0, dataRva = 0, dataSize = 0, dataAt = 0;
        if (!rvaToOffset(resourceRva + e.Target, 16, dataEntry) || !r.Get(dataEntry, 4, dataRva) ||
            !r.Get(dataEntry + 4, 4, dataSize))
            return {};
        const std::uint64_t want = std::min<std::uint64_t>(dataSize, kMaxVersionBlockSize);
        if (!rvaToOffset(dataRva, want, dataAt))
            return {};
        return TakeBlock(src, dataAt, want);
    }
    return {};
}

class TFileSource final : public TByteSource {
public:
    TFileSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] bool ReadAt(std::uint64_t offset, void* dest, std::size_t count) const override
    {
        auto* out = static_cast<std::uint8_t*>(dest);
        while (count > 0) {
            const ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

} // namespace

// ---------------------------------------------------------------------------

std::optional<TVersionValue> VerQueryValue(std::span<const std::uint8_t> Block, std::string_view SubBlock)
{
    const auto node = WalkPath(Block, SubBlock);
    if (!node)
        return std::nullopt;
    TVersionValue v;
    v.Bytes = Block.subspan(node->ValueBegin, node->ValueEnd - node->ValueBegin);
    v.Type = node->Type;
    v.ValueLength = node->ValueLength;
    return v;
}

std::optional<std::string> VerQueryText(std::span<const std::uint8_t> Block, std::string_view SubBlock)
{
    const auto node = WalkPath(Block, SubBlock);
    if (!node)
        return std::nullopt;
    // Resource compilers disagree on whether a text's length counts
    // characters or bytes, with or without the terminator; the terminator
    // within the node is what counts. A declared length of 0 is an empty text.
    if (node->ValueLength == 0)
        return std::string();
    return Utf16ToUtf8(Block, node->ValueBegin, node->End);
}

std::optional<std::string> VerTranslationKey(std::span<const std::uint8_t> Block)
{
    const auto value = VerQueryValue(Block, "\\VarFileInfo\\Translation");
    if (!value || value->Bytes.size() < 4)
        return std::nullopt;
    // Language then code page, each a little-endian 16-bit word: bytes 1, 0, 3, 2.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string key;
    for (const std::size_t i : {1, 0, 3, 2}) {
        key += kHex[value->Bytes[i] >> 4];
        key += kHex[value->Bytes[i] & 0x0F];
    }
    return key;
}

std::string VersionInfoTextFromBlock(std::uint8_t Kind, std::span<const std::uint8_t> Block)
{
    const auto key = VerTranslationKey(Block);
    if (!key)
        return {};
    const auto query = [&](std::string_view name) {
        return VerQueryText(Block, "\\StringFileInfo\\" + *key + "\\" + std::string(name));
    };

    std::string result;
    std::string product;
    std::string file;
    if (Kind & 2) {
        if (auto pv = query("ProductVersion")) {
            product = std::move(*pv);
            result = product;
        }
    }
    if ((Kind & 1) || product.empty()) {
        if (auto fv = query("FileVersion")) {
            file = std::move(*fv);
            result = file;
        }
    }
    if (Kind == 3)
        result = product.empty() ? file : product + "   (" + file + ")";
    if (Kind == 4) {
        // A company name that is there but empty counts as missing.
        if (auto cn = query("CompanyName"); cn && !cn->empty())
            result = std::move(*cn);
    }
    return result;
}

std::vector<std::uint8_t> FindVersionBlock(const TByteSource& Image)
{
    std::uint8_t magic[4] = {};
    if (Image.Size() < sizeof magic || !Image.ReadAt(0, magic, sizeof magic))
        return {};
    if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
        return FindInElf(Image);
    if (magic[0] == 'M' && magic[1] == 'Z')
        return FindInPe(Image);
    return {};
}

std::vector<std::uint8_t> ReadVersionBlockFromFile(const std::string& Path)
{
    // Non-blocking so that naming a FIFO cannot hang the caller.
    const platform::UniqueFd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return {};
    return FindVersionBlock(TFileSource(fd.get(), static_cast<std::uint64_t>(st.st_size)));
}

} // namespace densora::voxutils
