#include "estimate/Lznt1.h"

#include <algorithm>
#include <cstring>

namespace densora::estimate {

namespace {

constexpr unsigned kHashBits = 12;
constexpr std::size_t kMinMatch = 3;
// Positions looked at per match search. With lazy matching, this depth
// gives the sizes ntfs-3g stores within a few clusters in a thousand on
// programs, libraries and text; searching deeper compresses better than
// ntfs-3g does, which the estimate must not.
constexpr int kMaxSearchDepth = 32;

// Offset bits of a back reference at position pos (bytes of the chunk
// already decoded): 4 up to position 16, one more each time pos doubles.
unsigned OffsetBits(std::size_t pos)
{
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < pos)
        ++bits;
    return bits;
}

unsigned Hash3(const std::uint8_t* p)
{
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    return (v * 2654435761u) >> (32 - kHashBits);
}

} // namespace

Lznt1Encoder::Lznt1Encoder()
    : head_(std::size_t{1} << kHashBits), prev_(kLznt1ChunkSize), scratch_(kLznt1ChunkSize + kLznt1ChunkSize / 8 + 16)
{}

std::size_t Lznt1Encoder::CompressChunk(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t limit)
{
    std::fill(head_.begin(), head_.end(), std::int16_t{-1});
    std::uint8_t* const body = scratch_.data();
    std::size_t o = 0;
    std::size_t flagPos = 0;
    unsigned flagBit = 8;
    // Stop once the body is no smaller than the chunk stored as is (limit).
    const auto insert = [&](std::size_t p) {
        if (p + kMinMatch > size)
            return;
        const unsigned h = Hash3(in + p);
        prev_[p] = head_[h];
        head_[h] = static_cast<std::int16_t>(p);
    };
    std::size_t p = 0;
    while (p < size) {
        bool inserted = false; // p is in the hash chains already
        if (flagBit == 8) {
            flagPos = o;
            body[o++] = 0;
            flagBit = 0;
        }
        const auto findMatch = [&](std::size_t at, std::size_t& bestLen, std::size_t& bestOff) {
            bestLen = 0;
            bestOff = 0;
            if (at == 0 || at + kMinMatch > size)
                return;
            const unsigned bits = OffsetBits(at);
            const std::size_t maxLen = std::min<std::size_t>((std::size_t{1} << (16 - bits)) + 2, size - at);
            int cand = head_[Hash3(in + at)];
            for (int depth = 0; cand >= 0 && depth < kMaxSearchDepth; ++depth, cand = prev_[cand]) {
                const std::size_t c = static_cast<std::size_t>(cand);
                if (c >= at)
                    continue; // p itself, put in by the lazy step
                if (in[c + bestLen] != in[at + bestLen])
                    continue;
                std::size_t len = 0;
                while (len < maxLen && in[c + len] == in[at + len])
                    ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestOff = at - c;
                    if (len == maxLen)
                        break;
                }
            }
        };
        std::size_t bestLen = 0;
        std::size_t bestOff = 0;
        findMatch(p, bestLen, bestOff);
        // One step of lazy matching: a longer match from the next byte on
        // is worth a literal first.
        if (bestLen >= kMinMatch && p + 1 < size) {
            insert(p);
            inserted = true;
            std::size_t nextLen = 0;
            std::size_t nextOff = 0;
            findMatch(p + 1, nextLen, nextOff);
            if (nextLen > bestLen)
                bestLen = 0;
        }
        if (bestLen >= kMinMatch) {
            const unsigned bits = OffsetBits(p);
            const std::uint16_t token =
                static_cast<std::uint16_t>(((bestOff - 1) << (16 - bits)) | (bestLen - kMinMatch));
            body[flagPos] = static_cast<std::uint8_t>(body[flagPos] | (1u << flagBit));
            body[o++] = static_cast<std::uint8_t>(token & 0xFF);
            body[o++] = static_cast<std::uint8_t>(token >> 8);
            for (std::size_t k = inserted ? 1 : 0; k < bestLen; ++k)
                insert(p + k);
            p += bestLen;
        } else {
            body[o++] = in[p];
            if (!inserted)
                insert(p);
            ++p;
        }
        ++flagBit;
        if (o >= limit)
            break;
    }
    if (o >= limit || p < size) {
        // Stored: the header says "not compressed" and the size is always
        // that of a whole chunk less three.
        const std::uint16_t header = 0x3000 | static_cast<std::uint16_t>(size + 2 - 3);
        out[0] = static_cast<std::uint8_t>(header & 0xFF);
        out[1] = static_cast<std::uint8_t>(header >> 8);
        std::memcpy(out + 2, in, size);
        return size + 2;
    }
    const std::uint16_t header = 0x8000 | 0x3000 | static_cast<std::uint16_t>(o + 2 - 3);
    out[0] = static_cast<std::uint8_t>(header & 0xFF);
    out[1] = static_cast<std::uint8_t>(header >> 8);
    std::memcpy(out + 2, body, o);
    return o + 2;
}

std::size_t Lznt1Encoder::Compress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out)
{
    std::size_t added = 0;
    for (std::size_t at = 0; at < size; at += kLznt1ChunkSize) {
        const std::size_t n = std::min(kLznt1ChunkSize, size - at);
        const std::size_t base = out.size();
        out.resize(base + n + 2);
        const std::size_t len = CompressChunk(data + at, n, out.data() + base, n);
        out.resize(base + len);
        added += len;
    }
    return added;
}

std::size_t Lznt1Encoder::CompressedSize(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t chunk[kLznt1ChunkSize + 2];
    std::size_t total = 0;
    for (std::size_t at = 0; at < size; at += kLznt1ChunkSize) {
        const std::size_t n = std::min(kLznt1ChunkSize, size - at);
        total += CompressChunk(data + at, n, chunk, n);
    }
    return total;
}

bool Lznt1Decompress(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out)
{
    std::size_t i = 0;
    while (i + 2 <= size) {
        const unsigned header = data[i] | (unsigned{data[i + 1]} << 8);
        if (header == 0)
            return true;                                    // end marker
        const std::size_t chunkLen = (header & 0x0FFF) + 3; // header included
        if (i + chunkLen > size)
            return false;
        const std::uint8_t* p = data + i + 2;
        const std::uint8_t* const end = data + i + chunkLen;
        const std::size_t start = out.size();
        if ((header & 0x8000) == 0) {
            out.insert(out.end(), p, end);
        } else {
            while (p < end) {
                const std::uint8_t flags = *p++;
                for (int bit = 0; bit < 8 && p < end; ++bit) {
                    if ((flags & (1u << bit)) == 0) {
                        out.push_back(*p++);
                        continue;
                    }
                    if (p + 2 > end)
                        return false;
                    const unsigned token = p[0] | (unsigned{p[1]} << 8);
                    p += 2;
                    const std::size_t pos = out.size() - start;
                    const unsigned bits = OffsetBits(pos);
                    const std::size_t offset = (token >> (16 - bits)) + 1;
                    const std::size_t len = (token & ((1u << (16 - bits)) - 1)) + 3;
                    if (offset > pos)
                        return false;
                    for (std::size_t k = 0; k < len; ++k)
                        out.push_back(out[out.size() - offset]);
                }
            }
            if (out.size() - start > kLznt1ChunkSize)
                return false;
        }
        i += chunkLen;
    }
    return i == size;
}

std::size_t Lznt1Encoder::StoredSize(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t chunk[kLznt1ChunkSize + 2];
    std::size_t total = 0;
    for (std::size_t at = 0; at < size; at += kLznt1ChunkSize) {
        // Packed while shorter than the padded whole chunk, even when
        // longer than the short chunk's own bytes.
        const std::size_t n = CompressChunk(data + at, std::min(kLznt1ChunkSize, size - at), chunk, kLznt1ChunkSize);
        total += (chunk[1] & 0x80) != 0 ? n : kLznt1ChunkSize + 2;
    }
    return total;
}

} // namespace densora::estimate
