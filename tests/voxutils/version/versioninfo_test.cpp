// The version lookup: VS_VERSIONINFO blocks built here byte by byte, ELF and
// PE images around them, damaged blocks, and our own executables.
#include "voxutils/version/VersionInfo.h"
#include "support/ProjectVersion.h"
#include "support/TempTree.h"
#include "voxutils/version/MemorySource.h"
#include "voxutils/version/VersionResource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using densora::voxutils::FindVersionBlock;
using densora::voxutils::TMemorySource;
using densora::voxutils::VerQueryText;
using densora::voxutils::VerQueryValue;
using densora::voxutils::VersionInfoTextFromBlock;
using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Pad4(Bytes& b)
{
    while (b.size() % 4)
        b.push_back(0);
}
void Set16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Set32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}

Bytes Utf16(const std::u16string& s, bool terminate = true)
{
    Bytes b;
    for (const char16_t c : s)
        Put16(b, c);
    if (terminate)
        Put16(b, 0);
    return b;
}

// One node of a version block, serialised with the standard 32-bit alignment.
struct TNodeSpec {
    std::u16string Key;
    std::uint16_t Type = 1;
    Bytes Value;
    std::uint16_t ValueLength = 0;
    std::vector<TNodeSpec> Children;
    std::optional<std::uint16_t> ForcedLength; // to forge a damaged node

    [[nodiscard]] Bytes Serialise() const
    {
        Bytes out(6, 0);
        const Bytes key = Utf16(Key);
        out.insert(out.end(), key.begin(), key.end());
        Pad4(out);
        out.insert(out.end(), Value.begin(), Value.end());
        for (const TNodeSpec& c : Children) {
            Pad4(out);
            const Bytes child = c.Serialise();
            out.insert(out.end(), child.begin(), child.end());
        }
        Set16(out, 0, ForcedLength.value_or(static_cast<std::uint16_t>(out.size())));
        Set16(out, 2, ValueLength);
        Set16(out, 4, Type);
        return out;
    }
};

TNodeSpec Text(std::u16string name, std::u16string text)
{
    TNodeSpec n{std::move(name), 1, Utf16(text), static_cast<std::uint16_t>(text.size() + 1), {}, {}};
    return n;
}

TNodeSpec Translation(std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs)
{
    TNodeSpec n{u"Translation", 0, {}, static_cast<std::uint16_t>(pairs.size() * 4), {}, {}};
    for (const auto& [lang, cp] : pairs) {
        Put16(n.Value, lang);
        Put16(n.Value, cp);
    }
    return n;
}

TNodeSpec FixedInfo()
{
    TNodeSpec root{u"VS_VERSION_INFO", 0, {}, 52, {}, {}};
    for (const std::uint32_t w :
         {0xFEEF04BDu, 0x00010000u, 0x00010003u, 0u, 0x00010003u, 0u, 0x3Fu, 0u, 4u, 1u, 0u, 0u, 0u})
        Put32(root.Value, w);
    return root;
}

using TStrings = std::vector<std::pair<std::u16string, std::u16string>>;

// A complete block: one string table per key, and a translation table.
Bytes MakeBlock(const std::vector<std::pair<std::u16string, TStrings>>& tables,
                std::vector<std::pair<std::uint16_t, std::uint16_t>> translations)
{
    TNodeSpec root = FixedInfo();
    TNodeSpec sfi{u"StringFileInfo", 1, {}, 0, {}, {}};
    for (const auto& [key, strings] : tables) {
        TNodeSpec table{key, 1, {}, 0, {}, {}};
        for (const auto& [name, text] : strings)
            table.Children.push_back(Text(name, text));
        sfi.Children.push_back(table);
    }
    root.Children.push_back(sfi);
    if (!translations.empty())
        root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation(std::move(translations))}, {}});
    return root.Serialise();
}

Bytes StandardBlock(const TStrings& strings)
{
    return MakeBlock({{u"040704E4", strings}}, {{0x0407, 0x04E4}});
}

const TStrings kFull = {{u"CompanyName", u"Vox Software"}, {u"FileVersion", u"1.3.0.0"}, {u"ProductVersion", u"1.3"}};

// ---------------------------------------------------------------------------

struct TKindCase {
    const char* Name;
    TStrings Strings;
    std::uint8_t Kind;
    std::string Expected;
};
void PrintTo(const TKindCase& c, std::ostream* os)
{
    *os << c.Name;
}

class KindTest : public ::testing::TestWithParam<TKindCase> {};

TEST_P(KindTest, GivesTheTextOrItsFallback)
{
    const TKindCase& c = GetParam();
    EXPECT_EQ(VersionInfoTextFromBlock(c.Kind, StandardBlock(c.Strings)), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindTest,
    ::testing::Values(
        TKindCase{"FileVersion", kFull, 1, "1.3.0.0"}, TKindCase{"ProductVersion", kFull, 2, "1.3"},
        TKindCase{"Both", kFull, 3, "1.3   (1.3.0.0)"}, TKindCase{"Company", kFull, 4, "Vox Software"},
        TKindCase{"NoFileVersion", {{u"ProductVersion", u"1.3"}}, 1, ""},
        TKindCase{"ProductMissingFallsBackToFile", {{u"FileVersion", u"1.3.0.0"}}, 2, "1.3.0.0"},
        TKindCase{
            "ProductEmptyFallsBackToFile", {{u"FileVersion", u"1.3.0.0"}, {u"ProductVersion", u""}}, 2, "1.3.0.0"},
        TKindCase{"BothWithoutProduct", {{u"FileVersion", u"1.3.0.0"}}, 3, "1.3.0.0"},
        TKindCase{"BothWithoutFile", {{u"ProductVersion", u"1.3"}}, 3, "1.3   ()"},
        TKindCase{"CompanyMissing", {{u"FileVersion", u"1.3.0.0"}, {u"ProductVersion", u"1.3"}}, 4, "1.3.0.0"},
        TKindCase{"CompanyEmpty", {{u"CompanyName", u""}, {u"FileVersion", u"1.3.0.0"}}, 4, "1.3.0.0"},
        TKindCase{"NothingAtAll", {}, 3, ""},
        TKindCase{"NamesIgnoreCase", {{u"fileversion", u"2.0.0.1"}}, 1, "2.0.0.1"},
        TKindCase{"NonAsciiToUtf8",
                  {{u"CompanyName", u"Gr\u00f6\u00dfe \U0001F600"}},
                  4,
                  "Gr\xC3\xB6\xC3\x9F"
                  "e \xF0\x9F\x98\x80"},
        TKindCase{"LoneSurrogate",
                  {{u"FileVersion", std::u16string(u"1") + char16_t(0xD800) + u"2"}},
                  1,
                  "1\xEF\xBF\xBD"
                  "2"}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(VersionBlock, UsesTheFirstTranslationsKeyLanguageFirst)
{
    // 0x0409 / 0x04B0 must be read under "040904B0"; the other table is a decoy
    // for a key built in the wrong byte order or from the second entry.
    const Bytes block = MakeBlock({{u"B0040904", {{u"FileVersion", u"wrong order"}}},
                                   {u"040904B0", {{u"FileVersion", u"2.5.0.0"}, {u"ProductVersion", u"2.5"}}},
                                   {u"040704E4", {{u"FileVersion", u"second entry"}}}},
                                  {{0x0409, 0x04B0}, {0x0407, 0x04E4}});
    EXPECT_EQ(densora::voxutils::VerTranslationKey(block), "040904B0");
    EXPECT_EQ(VersionInfoTextFromBlock(3, block), "2.5   (2.5.0.0)");
}

TEST(VersionBlock, WithoutTranslationGivesNothing)
{
    const Bytes block = MakeBlock({{u"040704E4", kFull}}, {});
    for (const std::uint8_t kind : {1, 2, 3, 4})
        EXPECT_EQ(VersionInfoTextFromBlock(kind, block), "") << int(kind);
}

TEST(VersionBlock, ShortTranslationGivesNothing)
{
    TNodeSpec root = FixedInfo();
    TNodeSpec t = Translation({{0x0407, 0x04E4}});
    t.Value.resize(2);
    t.ValueLength = 2;
    root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {t}, {}});
    EXPECT_EQ(densora::voxutils::VerTranslationKey(root.Serialise()), std::nullopt);
}

TEST(VersionBlock, RootValueIsTheFixedInfo)
{
    const Bytes block = StandardBlock(kFull);
    const auto root = VerQueryValue(block, "\\");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->Bytes.size(), 52u);
    EXPECT_EQ(root->Bytes[0], 0xBD);
    EXPECT_EQ(root->Bytes[3], 0xFE);
    EXPECT_FALSE(VerQueryValue(block, "\\StringFileInfo\\040704E4\\Missing"));
}

TEST(VersionBlock, TextLengthInBytesOrWithoutTerminatorStillReadsToTheTerminator)
{
    for (const std::uint16_t declared : {7, 8, 16, 200}) {
        TNodeSpec fv = Text(u"FileVersion", u"1.3.0.0");
        fv.ValueLength = declared;
        TNodeSpec root = FixedInfo();
        root.Children.push_back(
            TNodeSpec{u"StringFileInfo", 1, {}, 0, {TNodeSpec{u"040704E4", 1, {}, 0, {fv}, {}}}, {}});
        root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation({{0x0407, 0x04E4}})}, {}});
        EXPECT_EQ(VersionInfoTextFromBlock(1, root.Serialise()), "1.3.0.0") << declared;
    }
}

TEST(VersionBlock, TextWithoutTerminatorStopsAtItsNode)
{
    TNodeSpec fv{u"FileVersion", 1, Utf16(u"1.3", false), 3, {}, {}};
    TNodeSpec cn = Text(u"CompanyName", u"XYZ");
    TNodeSpec root = FixedInfo();
    root.Children.push_back(
        TNodeSpec{u"StringFileInfo", 1, {}, 0, {TNodeSpec{u"040704E4", 1, {}, 0, {fv, cn}, {}}}, {}});
    root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation({{0x0407, 0x04E4}})}, {}});
    // The text ends with its node: nothing of the next node is read.
    EXPECT_EQ(VersionInfoTextFromBlock(1, root.Serialise()), "1.3");
}

TEST(VersionBlock, EveryTruncationIsSafe)
{
    const Bytes block = StandardBlock(kFull);
    for (std::size_t n = 0; n < block.size(); ++n) {
        // A fresh allocation of exactly n bytes, so that AddressSanitizer sees any over-read.
        const Bytes cut(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        for (const std::uint8_t kind : {1, 3, 4})
            EXPECT_EQ(VersionInfoTextFromBlock(kind, cut), "") << n;
    }
}

TEST(VersionBlock, ForgedLengthsGiveNothing)
{
    struct TCase {
        const char* Name;
        std::uint16_t Length;
    };
    for (const TCase c :
         {TCase{"zero", 0}, TCase{"below header", 5}, TCase{"past the end", 0xFFFF}, TCase{"one past parent", 0}}) {
        TNodeSpec fv = Text(u"FileVersion", u"1.3.0.0");
        TNodeSpec table{u"040704E4", 1, {}, 0, {fv}, {}};
        if (std::string(c.Name) == "one past parent")
            table.ForcedLength = static_cast<std::uint16_t>(table.Serialise().size() + 5);
        else
            table.Children[0].ForcedLength = c.Length;
        TNodeSpec root = FixedInfo();
        root.Children.push_back(TNodeSpec{u"StringFileInfo", 1, {}, 0, {table}, {}});
        root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation({{0x0407, 0x04E4}})}, {}});
        EXPECT_EQ(VersionInfoTextFromBlock(1, root.Serialise()), "") << c.Name;
    }
}

TEST(VersionBlock, RootLongerThanTheBlockGivesNothing)
{
    Bytes block = StandardBlock(kFull);
    Set16(block, 0, static_cast<std::uint32_t>(block.size() + 4));
    EXPECT_EQ(VersionInfoTextFromBlock(1, block), "");
}

TEST(VersionBlock, OddValueLengthsKeepTheAlignment)
{
    // A binary value of 3 bytes forces padding before the next child; the
    // reader must count the padding from the block's start as the writer did.
    TNodeSpec odd{u"Odd", 0, {1, 2, 3}, 3, {}, {}};
    TNodeSpec oddKey{u"K", 1, Utf16(u"x"), 2, {}, {}};
    TNodeSpec table{u"040704E4", 1, {}, 0, {odd, oddKey, Text(u"FileVersion", u"9.9")}, {}};
    TNodeSpec root = FixedInfo();
    root.Children.push_back(TNodeSpec{u"StringFileInfo", 1, {}, 0, {table}, {}});
    root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation({{0x0407, 0x04E4}})}, {}});
    EXPECT_EQ(VersionInfoTextFromBlock(1, root.Serialise()), "9.9");
}

TEST(VersionBlock, KeyWithoutTerminatorGivesNothing)
{
    Bytes node(6, 0);
    const Bytes key = Utf16(u"VS_VERSION_INFO", false);
    node.insert(node.end(), key.begin(), key.end());
    Set16(node, 0, static_cast<std::uint32_t>(node.size()));
    EXPECT_FALSE(VerQueryValue(node, "\\"));
}

TEST(VersionBlock, NotAVersionBlockGivesNothing)
{
    TNodeSpec root = FixedInfo();
    root.Key = u"SOMETHING_ELSE";
    root.Children.push_back(TNodeSpec{u"VarFileInfo", 1, {}, 0, {Translation({{0x0407, 0x04E4}})}, {}});
    EXPECT_EQ(densora::voxutils::VerTranslationKey(root.Serialise()), std::nullopt);
}

TEST(VersionBlock, DeepNestingAndLongPathsAreSafe)
{
    TNodeSpec leaf = Text(u"N", u"deep");
    for (int i = 0; i < 2000; ++i)
        leaf = TNodeSpec{u"N", 1, {}, 0, {leaf}, {}};
    TNodeSpec root = FixedInfo();
    root.Children.push_back(leaf);
    Bytes block = root.Serialise();
    ASSERT_LE(block.size(), 0xFFFFu);
    std::string path;
    for (int i = 0; i < 2001; ++i)
        path += "\\N";
    EXPECT_EQ(VerQueryText(block, path), std::nullopt); // no query of ours is that long
    EXPECT_EQ(VerQueryText(block, "\\N\\N\\N"), std::string());
    EXPECT_EQ(VersionInfoTextFromBlock(3, block), "");
}

// ---------------------------------------------------------------------------
// Images around the block.

// A minimal ELF file with one section holding Payload under Name.
Bytes MakeElf(bool is64, bool bigEndian, const std::string& name, const Bytes& payload)
{
    const auto put = [bigEndian](Bytes& b, std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
        }
    };
    const std::size_t ehsize = is64 ? 64 : 52;
    const std::size_t shentsize = is64 ? 64 : 40;
    Bytes strtab{0};
    const std::size_t nameAt = strtab.size();
    strtab.insert(strtab.end(), name.begin(), name.end());
    strtab.push_back(0);
    const std::size_t strtabNameAt = strtab.size();
    for (const char c : std::string(".shstrtab"))
        strtab.push_back(static_cast<std::uint8_t>(c));
    strtab.push_back(0);

    Bytes f(ehsize, 0);
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F';
    f[4] = is64 ? 2 : 1;
    f[5] = bigEndian ? 2 : 1;
    f[6] = 1;
    const std::size_t payloadAt = f.size();
    f.insert(f.end(), payload.begin(), payload.end());
    Pad4(f);
    const std::size_t strtabAt = f.size();
    f.insert(f.end(), strtab.begin(), strtab.end());
    while (f.size() % 8)
        f.push_back(0);
    const std::size_t shoff = f.size();
    f.resize(shoff + 3 * shentsize, 0);
    const auto section = [&](std::size_t i, std::uint64_t nameOff, std::uint32_t type, std::uint64_t off,
                             std::uint64_t size) {
        const std::size_t at = shoff + i * shentsize;
        put(f, at, nameOff, 4);
        put(f, at + 4, type, 4);
        put(f, at + (is64 ? 24 : 16), off, is64 ? 8 : 4);
        put(f, at + (is64 ? 32 : 20), size, is64 ? 8 : 4);
    };
    section(1, nameAt, 1 /* PROGBITS */, payloadAt, payload.size());
    section(2, strtabNameAt, 3 /* STRTAB */, strtabAt, strtab.size());
    put(f, is64 ? 0x28 : 0x20, shoff, is64 ? 8 : 4);
    put(f, is64 ? 0x3A : 0x2E, shentsize, 2);
    put(f, is64 ? 0x3C : 0x30, 3, 2);
    put(f, is64 ? 0x3E : 0x32, 2, 2);
    return f;
}

TEST(VersionImage, ElfSectionInEveryClassAndByteOrder)
{
    const Bytes block = StandardBlock(kFull);
    for (const bool is64 : {false, true})
        for (const bool be : {false, true}) {
            const Bytes elf = MakeElf(is64, be, ".densora_version", block);
            EXPECT_EQ(FindVersionBlock(TMemorySource(elf)), block) << is64 << be;
        }
    // A section whose name only starts the same is not ours.
    EXPECT_TRUE(FindVersionBlock(TMemorySource(MakeElf(true, false, ".densora_version2", block))).empty());
    EXPECT_TRUE(FindVersionBlock(TMemorySource(MakeElf(true, false, ".densora_versio", block))).empty());
}

TEST(VersionImage, ElfWithForgedSectionTableIsSafe)
{
    const Bytes block = StandardBlock(kFull);
    const Bytes good = MakeElf(true, false, ".densora_version", block);
    const std::size_t shoff = good.size() - 3 * 64;
    struct TPatch {
        const char* Name;
        std::size_t At;
        std::uint64_t Value;
        int Width;
    };
    for (const TPatch p :
         {TPatch{"shoff past end", 0x28, 0xFFFFFFFFFFFFFF00ull, 8}, TPatch{"shnum huge", 0x3C, 0xFFFF, 2},
          TPatch{"shstrndx past count", 0x3E, 7, 2},
          TPatch{"section offset past end", shoff + 64 + 24, 0xFFFFFFFFFFFFFFF0ull, 8},
          TPatch{"section size huge", shoff + 64 + 32, 0xFFFFFFFFull, 8},
          TPatch{"name past strtab", shoff + 64, 0xFFFFFFF0u, 4}, TPatch{"entsize small", 0x3A, 8, 2}}) {
        Bytes f = good;
        for (int i = 0; i < p.Width; ++i)
            f[p.At + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p.Value >> (8 * i));
        const Bytes found = FindVersionBlock(TMemorySource(f));
        // Damage may hide the block; it never yields anything but the block.
        EXPECT_TRUE(found.empty() || found == block) << p.Name;
    }
    for (std::size_t n = 0; n < good.size(); n += 7) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        const Bytes found = FindVersionBlock(TMemorySource(cut));
        EXPECT_TRUE(found.empty() || found == block) << n;
    }
}

// A minimal PE file with a .rsrc section: root → type → name → language →
// data entry → block. Entries are {id, target} pairs per level.
struct TPeSpec {
    bool Pe32Plus = true;
    std::vector<std::uint32_t> Types{16};
    std::vector<std::uint32_t> Names{1};
    Bytes Payload;
};

Bytes MakePe(const TPeSpec& s)
{
    constexpr std::uint32_t kRva = 0x1000;
    constexpr std::uint32_t kRaw = 0x200;
    // Resource section: directories, one data entry, the payload.
    Bytes rsrc;
    const auto directory = [&](const std::vector<std::uint32_t>& ids, std::uint32_t target) {
        const std::size_t at = rsrc.size();
        rsrc.resize(at + 16, 0);
        Set16(rsrc, at + 14, static_cast<std::uint32_t>(ids.size()));
        for (const std::uint32_t id : ids) {
            Put32(rsrc, id);
            Put32(rsrc, target);
        }
    };
    // Every entry of a level points at the one directory of the next level:
    // the root lists types, then come the names, then one language.
    const std::uint32_t namesAt = 16 + 8 * static_cast<std::uint32_t>(s.Types.size());
    const std::uint32_t languagesAt = namesAt + 16 + 8 * static_cast<std::uint32_t>(s.Names.size());
    const std::uint32_t dataEntryAt = languagesAt + 16 + 8;
    directory(s.Types, 0x80000000u | namesAt);
    directory(s.Names, 0x80000000u | languagesAt);
    directory({0x0407}, dataEntryAt);
    const std::uint32_t payloadAt = dataEntryAt + 16;
    Put32(rsrc, kRva + payloadAt);
    Put32(rsrc, static_cast<std::uint32_t>(s.Payload.size()));
    Put32(rsrc, 0);
    Put32(rsrc, 0);
    rsrc.insert(rsrc.end(), s.Payload.begin(), s.Payload.end());
    while (rsrc.size() % 0x200)
        rsrc.push_back(0);

    Bytes f(kRaw, 0);
    f[0] = 'M', f[1] = 'Z';
    Set32(f, 0x3C, 0x40);
    Set32(f, 0x40, 0x00004550);
    const std::size_t coff = 0x44;
    const std::uint32_t optSize = s.Pe32Plus ? 240 : 224;
    Set16(f, coff, s.Pe32Plus ? 0x8664 : 0x14C);
    Set16(f, coff + 2, 1);
    Set16(f, coff + 16, optSize);
    const std::size_t opt = coff + 20;
    Set16(f, opt, s.Pe32Plus ? 0x20B : 0x10B);
    const std::size_t dirCount = opt + (s.Pe32Plus ? 108 : 92);
    Set32(f, dirCount, 16);
    const std::size_t dirs = dirCount + 4;
    Set32(f, dirs + 2 * 8, kRva);
    Set32(f, dirs + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
    const std::size_t sec = opt + optSize;
    std::copy_n(".rsrc", 5, f.begin() + static_cast<std::ptrdiff_t>(sec));
    Set32(f, sec + 8, static_cast<std::uint32_t>(rsrc.size()));
    Set32(f, sec + 12, kRva);
    Set32(f, sec + 16, static_cast<std::uint32_t>(rsrc.size()));
    Set32(f, sec + 20, kRaw);
    f.insert(f.end(), rsrc.begin(), rsrc.end());
    return f;
}

TEST(VersionImage, PeResourceInBothFormats)
{
    const Bytes block = MakeBlock({{u"040904B0", {{u"FileVersion", u"10.0.19041.1"}, {u"ProductVersion", u"10.0"}}}},
                                  {{0x0409, 0x04B0}});
    for (const bool plus : {false, true}) {
        const Bytes pe = MakePe({plus, {3, 14, 16, 24}, {1}, block});
        const Bytes found = FindVersionBlock(TMemorySource(pe));
        EXPECT_EQ(found, block) << plus;
        EXPECT_EQ(VersionInfoTextFromBlock(3, found), "10.0   (10.0.19041.1)");
    }
}

TEST(VersionImage, PeWithoutVersionResourceGivesNothing)
{
    const Bytes block = StandardBlock(kFull);
    EXPECT_TRUE(FindVersionBlock(TMemorySource(MakePe({true, {3, 14, 24}, {1}, block}))).empty());
    EXPECT_TRUE(FindVersionBlock(TMemorySource(MakePe({true, {}, {1}, block}))).empty());
}

TEST(VersionImage, PeWithForgedResourceTreeIsSafe)
{
    const Bytes block = StandardBlock(kFull);
    const Bytes good = MakePe({true, {16}, {1}, block});
    ASSERT_EQ(FindVersionBlock(TMemorySource(good)), block);
    const std::size_t rsrc = 0x200;
    struct TPatch {
        const char* Name;
        std::size_t At;
        std::uint32_t Value;
    };
    for (const TPatch p : {TPatch{"lfanew past end", 0x3C, 0xFFFFFFF0u}, TPatch{"entry count huge", rsrc + 14, 0xFFFF},
                           TPatch{"type points at root", rsrc + 16 + 4, 0x80000000u},
                           TPatch{"type points far away", rsrc + 16 + 4, 0xFFFFFFFFu},
                           TPatch{"data rva past section", rsrc + 16 + 8 + 16 + 8 + 16 + 8, 0xFFFFFF00u},
                           TPatch{"data size huge", rsrc + 16 + 8 + 16 + 8 + 16 + 8 + 4, 0xFFFFFFFFu},
                           TPatch{"raw data past end", 0x44 + 20 + 240 + 20, 0x7FFFFFF0u},
                           TPatch{"raw size huge", 0x44 + 20 + 240 + 16, 0xFFFFFFFFu}}) {
        Bytes f = good;
        Set32(f, p.At, p.Value);
        const Bytes found = FindVersionBlock(TMemorySource(f));
        EXPECT_TRUE(found.empty() || found == block) << p.Name;
    }
    for (std::size_t n = 0; n < good.size(); n += 5) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        const Bytes found = FindVersionBlock(TMemorySource(cut));
        EXPECT_TRUE(found.empty() || found == block) << n;
    }
}

// ---------------------------------------------------------------------------
// Files.

class VersionFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = tree_.Path(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    const densora::test::TempTree tree_{"version"};
};

TEST_F(VersionFileTest, PeFileOnDisk)
{
    const std::string path = Write("tool.exe", MakePe({true, {16}, {1}, StandardBlock(kFull)}));
    EXPECT_EQ(GetVersionInfoText(3, path), "1.3   (1.3.0.0)");
    EXPECT_EQ(GetVersionInfoText(1, path), "1.3.0.0");
    EXPECT_EQ(GetVersionInfoText(4, path), "Vox Software");
}

TEST_F(VersionFileTest, NoVersionResourceGivesNothingForEveryKind)
{
    Bytes text(5000, 'x');
    const std::string fifo = tree_.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> paths = {
        Write("plain.txt", text),
        Write("empty", {}),
        Write("elf-without", MakeElf(true, false, ".text", Bytes(64, 0x90))),
        Write("pe-without", MakePe({true, {3}, {1}, StandardBlock(kFull)})),
        tree_.Root(), // a folder
        fifo,         // must not block
        tree_.Path("missing"),
    };
    for (const std::string& p : paths)
        for (const std::uint8_t kind : {1, 2, 3, 4})
            EXPECT_EQ(GetVersionInfoText(kind, p), "") << p << " kind " << int(kind);
}

using densora::test::ProjectVersions;

TEST(VersionOwnExecutables, CliCarriesTheProjectVersion)
{
    const auto [product, file] = ProjectVersions();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(GetVersionInfoText(3, DENSORA_CLI_PATH), product + "   (" + file + ")");
    EXPECT_EQ(GetVersionInfoText(1, DENSORA_CLI_PATH), file);
    EXPECT_EQ(GetVersionInfoText(2, DENSORA_CLI_PATH), product);
    EXPECT_EQ(GetVersionInfoText(4, DENSORA_CLI_PATH), "Vox Software");

    const Bytes block = densora::voxutils::ReadVersionBlockFromFile(DENSORA_CLI_PATH);
    EXPECT_EQ(densora::voxutils::VerTranslationKey(block), "040704E4");
    EXPECT_EQ(VerQueryText(block, "\\StringFileInfo\\040704E4\\ProductName"), "Densora");
    const auto copyright = VerQueryText(block, "\\StringFileInfo\\040704E4\\LegalCopyright");
    ASSERT_TRUE(copyright);
    EXPECT_NE(copyright->find("Vox Software"), std::string::npos);
    const auto fixed = VerQueryValue(block, "\\");
    ASSERT_TRUE(fixed);
    ASSERT_EQ(fixed->Bytes.size(), 52u);
    EXPECT_EQ(fixed->Bytes[0] | fixed->Bytes[1] << 8 | fixed->Bytes[2] << 16 | fixed->Bytes[3] << 24,
              static_cast<int>(0xFEEF04BD));
}

TEST(VersionOwnExecutables, OwnModuleIsTheRunningTest)
{
    const std::string self = GetOwnModuleFileName();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
}

} // namespace
