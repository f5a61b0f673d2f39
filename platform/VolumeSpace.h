#pragma once
// Room left for new data on the volume of an open entry.
#include <cstdint>
#include <optional>

namespace densora::platform {

// Bytes that new file data can still take on fd's volume: statfs' figure for
// an ordinary user and, on btrfs where its space ioctls answer, no more than
// the free room in the data chunks plus the space not yet given to any chunk
// (statfs there can promise room that metadata already needs). Nothing when
// not even statfs answers.
[[nodiscard]] std::optional<std::uint64_t> FreeDataBytes(int fd) noexcept;

// Whether growth bytes fit into free with a margin that leaves the volume
// usable afterwards (a 16th of the growth, at least 8 MiB).
[[nodiscard]] bool GrowthFits(std::uint64_t growth, std::uint64_t free) noexcept;

} // namespace densora::platform
