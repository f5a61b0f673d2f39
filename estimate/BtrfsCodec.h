#pragma once
// btrfs' compression of one unit of file data (at most 128 KiB), done the way
// the file system does it, so that the length is the length btrfs would store:
//   zstd  one frame with the content size, window at most 2^17, the level asked;
//   zlib  a zlib stream (window 2^15), a sync flush after every 4 KiB page;
//   lzo   lzo1x-1 per sector, each piece behind a 4-byte length, no length
//         crossing a sector boundary (the rest of the sector zero-filled),
//         and a 4-byte total length in front.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace densora::estimate {

enum class Algorithm {
    Zstd,
    Zlib,
    Lzo
};

[[nodiscard]] const char* AlgorithmName(Algorithm a) noexcept;
[[nodiscard]] std::optional<Algorithm> ParseAlgorithm(const std::string& name) noexcept;
// btrfs' default level of each algorithm (lzo has none: 0).
[[nodiscard]] int DefaultLevel(Algorithm a) noexcept;
// The levels btrfs accepts: zstd 1 to 15, zlib 1 to 9, lzo only 0.
[[nodiscard]] bool ValidLevel(Algorithm a, int level) noexcept;

inline constexpr std::size_t kBtrfsUnit = 128 * 1024;

// One per thread; keeps its compression context between units.
class BtrfsCodec final {
public:
    BtrfsCodec(Algorithm algorithm, int level, std::size_t sectorSize);
    ~BtrfsCodec();
    BtrfsCodec(const BtrfsCodec&) = delete;
    BtrfsCodec& operator=(const BtrfsCodec&) = delete;

    // Compressed length of data[0, size), size <= kBtrfsUnit; nullopt when
    // btrfs would give up on it while compressing (it grows).
    [[nodiscard]] std::optional<std::size_t> Compress(const std::uint8_t* data, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace densora::estimate
