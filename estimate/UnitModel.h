#pragma once
// How a file system stores one compressed unit: pure arithmetic on lengths,
// shared by the estimator and its tests.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace densora::estimate {

[[nodiscard]] constexpr std::uint64_t RoundUp(std::uint64_t v, std::uint64_t to) noexcept
{
    return to == 0 ? v : (v + to - 1) / to * to;
}

// btrfs, one unit of inputLength bytes (the last unit ends at the file's
// size, not on a sector) that compressed to compressedLength (nullopt: the
// compressor gave up). The compressed extent is kept only when, rounded to
// sectors, it frees at least one sector; otherwise nullopt (the unit is
// stored as it is).
[[nodiscard]] std::optional<std::uint64_t> BtrfsCompressedExtent(std::uint64_t inputLength,
                                                                 std::optional<std::uint64_t> compressedLength,
                                                                 std::uint64_t sector) noexcept;

// btrfs, the bytes a whole file of fileSize bytes (<= one sector, data from
// offset 0) takes when it may be stored inline in the metadata: compressed when
// that is shorter than the data and fits maxInline, else as it is when the
// data fits maxInline; nullopt: it takes a regular extent.
[[nodiscard]] std::optional<std::uint64_t> BtrfsInlineBytes(std::uint64_t fileSize,
                                                            std::optional<std::uint64_t> compressedLength,
                                                            std::uint64_t sector, std::uint64_t maxInline) noexcept;

// NTFS, one compression unit holding inputLength bytes of the file (16
// clusters, or fewer at the end of the file) whose LZNT1 encoding is
// compressedLength bytes (as ntfs-3g writes it): the clusters it takes,
// compressed when that is at least one cluster short of a whole unit, else
// stored as it is.
[[nodiscard]] std::uint64_t NtfsUnitBytes(std::uint64_t inputLength, std::uint64_t compressedLength,
                                          std::uint64_t cluster) noexcept;

} // namespace densora::estimate
