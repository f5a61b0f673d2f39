#include "estimate/UnitModel.h"

namespace densora::estimate {

std::optional<std::uint64_t> BtrfsCompressedExtent(std::uint64_t inputLength,
                                                   std::optional<std::uint64_t> compressedLength,
                                                   std::uint64_t sector) noexcept
{
    // The compressors refuse output that is not shorter than the input.
    if (!compressedLength || *compressedLength >= inputLength)
        return std::nullopt;
    const std::uint64_t extent = RoundUp(*compressedLength, sector);
    if (extent + sector > RoundUp(inputLength, sector))
        return std::nullopt;
    return extent;
}

std::optional<std::uint64_t> BtrfsInlineBytes(std::uint64_t fileSize, std::optional<std::uint64_t> compressedLength,
                                              std::uint64_t sector, std::uint64_t maxInline) noexcept
{
    if (fileSize == 0 || fileSize > sector)
        return std::nullopt;
    if (compressedLength && *compressedLength < fileSize && *compressedLength <= maxInline)
        return *compressedLength;
    if (fileSize <= maxInline)
        return fileSize;
    return std::nullopt;
}

std::uint64_t NtfsUnitBytes(std::uint64_t inputLength, std::uint64_t compressedLength, std::uint64_t cluster) noexcept
{
    // ntfs-3g weighs the packed clusters against a whole unit, even for the
    // short last one: a tail that packs into more clusters than it holds
    // raw is still stored packed while that saves a cluster on the unit.
    const std::uint64_t plain = RoundUp(inputLength, cluster);
    const std::uint64_t packed = RoundUp(compressedLength, cluster);
    return packed + cluster <= 16 * cluster ? packed : plain;
}

} // namespace densora::estimate
