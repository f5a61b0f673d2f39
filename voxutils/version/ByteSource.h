#pragma once
// Random-access bytes of an executable image, read by the version lookup
// without assuming the whole image is at hand.
#include <cstddef>
#include <cstdint>

namespace densora::voxutils {

class TByteSource {
public:
    virtual ~TByteSource() = default;
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    // Exactly Count bytes at Offset, or false.
    [[nodiscard]] virtual bool ReadAt(std::uint64_t Offset, void* Dest, std::size_t Count) const = 0;
};

} // namespace densora::voxutils
