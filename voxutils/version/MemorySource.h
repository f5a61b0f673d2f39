#pragma once
// An image already in memory, such as one a test or a fuzzer builds.
#include "voxutils/version/ByteSource.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace densora::voxutils {

class TMemorySource final : public TByteSource {
public:
    explicit TMemorySource(std::span<const std::uint8_t> Bytes) noexcept : bytes_(Bytes) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
    [[nodiscard]] bool ReadAt(std::uint64_t Offset, void* Dest, std::size_t Count) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace densora::voxutils
