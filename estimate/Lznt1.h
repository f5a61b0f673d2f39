#pragma once
// LZNT1, the compression of NTFS compressed files, written from its published
// format: chunks of 4096 bytes, each with a two-byte header, compressed as
// groups of eight items behind a flag byte (a literal byte, or a two-byte
// back reference whose split between offset and length bits widens with the
// position inside the chunk). A chunk that would not shrink is stored as is.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace densora::estimate {

inline constexpr std::size_t kLznt1ChunkSize = 4096;

// A reusable encoder (its match tables are kept between calls); one per thread.
class Lznt1Encoder final {
public:
    Lznt1Encoder();

    // Appends the encoding of data[0, size) to out: one chunk per 4096 bytes
    // (the last may be shorter), no end marker. Returns the bytes appended.
    std::size_t Compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

    // The length Compress would append, without keeping the bytes.
    [[nodiscard]] std::size_t CompressedSize(const std::uint8_t* data, std::size_t size);
    // The length ntfs-3g writes for the same data: a chunk stored as is
    // always fills a whole chunk (a short last one is padded), so a short
    // chunk stays packed while that is below 4098 bytes, even when longer
    // than its own data, and takes 4098 bytes otherwise.
    [[nodiscard]] std::size_t StoredSize(const std::uint8_t* data, std::size_t size);

private:
    // limit: the body length at which the chunk is stored as is instead.
    std::size_t CompressChunk(const std::uint8_t* chunk, std::size_t size, std::uint8_t* out, std::size_t limit);

    std::vector<std::int16_t> head_;
    std::vector<std::int16_t> prev_;
    std::vector<std::uint8_t> scratch_;
};

// Decodes an LZNT1 stream (for checking the encoder). False on malformed input.
bool Lznt1Decompress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

} // namespace densora::estimate
