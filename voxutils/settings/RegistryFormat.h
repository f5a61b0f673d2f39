#pragma once
// The settings hive as text: the registry export format version 5.00:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Vox Software\Densora]
//   "MainFormWindowPlacement"=hex:2c,00,00,00,...
//
// The file is UTF-8 (the exports that the registry editor writes are UTF-16;
// nothing else changes). Value encodings:
//   REG_SZ         "text"     when the text is valid UTF-8 without control
//                             characters; \\ and \" are the only escapes the
//                             format has.
//                  hex(1):…   otherwise (line breaks, tabs, stray bytes): the
//                             UTF-16LE code units with a terminating NUL.
//   REG_EXPAND_SZ  hex(2):…   UTF-16LE with a terminating NUL.
//   REG_MULTI_SZ   hex(7):…   each text as UTF-16LE with a NUL, one more NUL.
//   REG_DWORD      dword:xxxxxxxx
//   REG_BINARY     hex:…
//   other types    hex(t):…   the raw bytes, t the type number in hex.
// Hex lists are wrapped like the editor does, with a backslash at the end of a
// line that continues on the next. Key and value names are matched without
// regard to ASCII case, keeping the case they were created with.
//
// Texts are held as bytes (UTF-8 by convention). A byte that is not part of a
// valid UTF-8 sequence travels in UTF-16 as the lone surrogate U+DC00 + byte,
// so every byte string survives the trip through hex(1)/hex(2)/hex(7) exactly.
#include "voxutils/settings/RegistryKey.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace densora::voxutils::registry {

inline constexpr std::string_view kHeaderLine = "Windows Registry Editor Version 5.00";

// The registry nests keys at most this deep below a root key. Deeper trees
// would only serve to exhaust the stack of the recursive walks over a key.
inline constexpr std::size_t kMaxKeyDepth = 512;

// Splits "A\B\C" into its names. Empty names (a doubled, leading or trailing
// backslash aside from one leading one), names the file cannot carry and more
// names than a root key and kMaxKeyDepth levels below it make it fail.
[[nodiscard]] std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path);
[[nodiscard]] bool IsValidKeyName(std::string_view name) noexcept;
[[nodiscard]] bool IsValidValueName(std::string_view name) noexcept;

// The parsed file: the root holds one subkey per root key named in it
// (HKEY_CURRENT_USER and the like).
struct ParseResult final {
    bool Ok = false;
    Key Root;
    int ErrorLine = 0;     // 1-based, when !Ok
    std::string ErrorText; // when !Ok
};

[[nodiscard]] ParseResult ParseHive(std::string_view text);
[[nodiscard]] std::string SerializeHive(const Key& root);

// UTF-8 bytes to UTF-16 code units and back, with the lone-surrogate escape
// for stray bytes described above. The way back fails on a lone surrogate that
// is not such an escape.
[[nodiscard]] std::u16string BytesToUtf16(std::string_view bytes);
[[nodiscard]] std::optional<std::string> Utf16ToBytes(std::u16string_view text);
// UTF-16 code units as little-endian bytes, the way the registry stores texts.
[[nodiscard]] std::string Utf16LeBytes(std::u16string_view units);

} // namespace densora::voxutils::registry
