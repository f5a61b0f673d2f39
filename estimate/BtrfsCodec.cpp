#include "estimate/BtrfsCodec.h"

#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace densora::estimate {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kLzoLen = 4;

} // namespace

const char* AlgorithmName(Algorithm a) noexcept
{
    switch (a) {
    case Algorithm::Zstd:
        return "zstd";
    case Algorithm::Zlib:
        return "zlib";
    case Algorithm::Lzo:
        return "lzo";
    }
    return "zstd";
}

std::optional<Algorithm> ParseAlgorithm(const std::string& name) noexcept
{
    if (name == "zstd")
        return Algorithm::Zstd;
    if (name == "zlib")
        return Algorithm::Zlib;
    if (name == "lzo")
        return Algorithm::Lzo;
    return std::nullopt;
}

int DefaultLevel(Algorithm a) noexcept
{
    return a == Algorithm::Lzo ? 0 : 3;
}

bool ValidLevel(Algorithm a, int level) noexcept
{
    switch (a) {
    case Algorithm::Zstd:
        return level >= 1 && level <= 15;
    case Algorithm::Zlib:
        return level >= 1 && level <= 9;
    case Algorithm::Lzo:
        return level == 0;
    }
    return false;
}

struct BtrfsCodec::State {
    Algorithm algorithm;
    int level;
    std::size_t sector;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> lzoWork;
    z_stream zs{};
    bool zlibReady = false;
};

BtrfsCodec::BtrfsCodec(Algorithm algorithm, int level, std::size_t sectorSize) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.algorithm = algorithm;
    s.level = level;
    s.sector = sectorSize == 0 ? kPage : sectorSize;
    s.out.resize(ZSTD_compressBound(kBtrfsUnit) + 2 * kBtrfsUnit);
    switch (algorithm) {
    case Algorithm::Zstd:
        s.zstd = ZSTD_createCCtx();
        break;
    case Algorithm::Lzo:
        // lzo_init only checks the library's build against ours.
        if (lzo_init() == LZO_E_OK)
            s.lzoWork.resize(LZO1X_1_MEM_COMPRESS);
        break;
    case Algorithm::Zlib:
        s.zlibReady = deflateInit(&s.zs, level) == Z_OK;
        break;
    }
}

BtrfsCodec::~BtrfsCodec()
{
    if (state_->zstd)
        ZSTD_freeCCtx(state_->zstd);
    if (state_->zlibReady)
        deflateEnd(&state_->zs);
}

std::optional<std::size_t> BtrfsCodec::Compress(const std::uint8_t* data, std::size_t size)
{
    State& s = *state_;
    if (size == 0)
        return 0;
    switch (s.algorithm) {
    case Algorithm::Zstd: {
        if (!s.zstd)
            return std::nullopt;
        // This reset also drops the parameters, so level and content size flag are set again for
        // every unit. The pledged size holds for one frame only and must follow the reset.
        ZSTD_CCtx_reset(s.zstd, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, s.level);
        ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_contentSizeFlag, 1);
        ZSTD_CCtx_setPledgedSrcSize(s.zstd, size);
        // With the size known, zstd takes its parameters for inputs of 128 KiB
        // or less, whose window is within btrfs' limit of 2^17.
        const std::size_t n = ZSTD_compress2(s.zstd, s.out.data(), s.out.size(), data, size);
        if (ZSTD_isError(n))
            return std::nullopt;
        return n;
    }
    case Algorithm::Zlib: {
        if (!s.zlibReady || deflateReset(&s.zs) != Z_OK)
            return std::nullopt;
        s.zs.next_out = s.out.data();
        s.zs.avail_out = static_cast<uInt>(s.out.size());
        // 10000 bytes go in as 4096, 4096 and 1808, each ending in its own sync flush, which adds
        // to the length.
        for (std::size_t at = 0; at < size; at += kPage) {
            const std::size_t n = std::min(kPage, size - at);
            s.zs.next_in = const_cast<Bytef*>(data + at);
            s.zs.avail_in = static_cast<uInt>(n);
            while (s.zs.avail_in > 0)
                if (deflate(&s.zs, Z_SYNC_FLUSH) != Z_OK)
                    return std::nullopt;
            // btrfs gives up once past two pages the output outgrows the input.
            if (s.zs.total_in > 2 * kPage && s.zs.total_in < s.zs.total_out)
                return std::nullopt;
        }
        // All input is consumed by now; Z_FINISH writes the end of the stream. Z_OK means more
        // output is pending, and any other code except Z_STREAM_END yields nullopt.
        int rc = Z_OK;
        while (rc == Z_OK)
            rc = deflate(&s.zs, Z_FINISH);
        if (rc != Z_STREAM_END)
            return std::nullopt;
        return static_cast<std::size_t>(s.zs.total_out);
    }
    case Algorithm::Lzo: {
        std::size_t out = kLzoLen;
        std::size_t in = 0;
        while (in < size) {
            const std::size_t n = std::min(s.sector - (in % s.sector), size - in);
            lzo_uint len = 0;
            // Each piece overwrites the start of the buffer, since only its length is added up.
            if (s.lzoWork.empty() || lzo1x_1_compress(data + in, n, s.out.data(), &len, s.lzoWork.data()) != LZO_E_OK)
                return std::nullopt;
            out += kLzoLen + len;
            // With 4096-byte sectors, out = 4094 leaves 2 bytes, too few for a length, so out
            // moves to 4096. At exactly 4096, left is 0 and nothing changes.
            const std::size_t left = (out + s.sector - 1) / s.sector * s.sector - out;
            if (left < kLzoLen)
                out += left; // the next length may not straddle a sector
            in += n;
            if (in > 2 * s.sector && in < out)
                return std::nullopt;
        }
        return out;
    }
    }
    return std::nullopt;
}

} // namespace densora::estimate
