#pragma once
// Reading a VS_VERSIONINFO block: the VerQueryValue walk over its nodes, and
// finding the block inside an executable, either in our own ELF section or in
// a PE file's resources (type RT_VERSION). Every read is bounds-checked: a
// damaged or hostile file yields "nothing found", never an over-read.
#include "voxutils/version/ByteSource.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace densora::voxutils {

// The block's length field is 16 bits, so no block is larger.
inline constexpr std::size_t kMaxVersionBlockSize = 0xFFFF;
// The ELF section that cmake/VersionResource.cmake fills.
inline constexpr std::string_view kVersionSectionName = ".densora_version";

// One value found by VerQueryValue.
struct TVersionValue final {
    // The value's bytes as its node declares them, cut off at the node's end.
    std::span<const std::uint8_t> Bytes;
    // Text when 1, binary otherwise.
    std::uint16_t Type = 0;
    // As stored: characters for a text, bytes for binary data.
    std::uint16_t ValueLength = 0;
};

// The value under SubBlock: "\" is the root's own value (VS_FIXEDFILEINFO),
// "\VarFileInfo\Translation" or "\StringFileInfo\040704E4\FileVersion" walk
// the children by key, letters compared without regard to case.
// nullopt when the path does not exist or the block is not a version block.
[[nodiscard]] std::optional<TVersionValue> VerQueryValue(std::span<const std::uint8_t> Block,
                                                         std::string_view SubBlock);

// A text value as UTF-8, read as a zero-terminated UTF-16LE string that never
// runs past its node. nullopt when the query fails.
[[nodiscard]] std::optional<std::string> VerQueryText(std::span<const std::uint8_t> Block, std::string_view SubBlock);

// The key of the first translation: language then code page, four upper-case
// hex digits each ("040704E4"). nullopt without a translation table.
[[nodiscard]] std::optional<std::string> VerTranslationKey(std::span<const std::uint8_t> Block);

// The kinds of GetVersionInfoText applied to one block.
[[nodiscard]] std::string VersionInfoTextFromBlock(std::uint8_t Kind, std::span<const std::uint8_t> Block);

// The version block of an ELF or PE image, exactly as long as its root node
// says; empty when the image has none or it cannot be read safely.
[[nodiscard]] std::vector<std::uint8_t> FindVersionBlock(const TByteSource& Image);

// FindVersionBlock on a regular file; anything else (a folder, a FIFO, a
// device, an unreadable path) gives an empty block.
[[nodiscard]] std::vector<std::uint8_t> ReadVersionBlockFromFile(const std::string& Path);

} // namespace densora::voxutils
