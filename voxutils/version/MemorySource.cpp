#include "voxutils/version/MemorySource.h"

#include <cstring>

namespace densora::voxutils {

bool TMemorySource::ReadAt(std::uint64_t Offset, void* Dest, std::size_t Count) const
{
    if (Offset > bytes_.size() || Count > bytes_.size() - Offset)
        return false;
    if (Count > 0)
        std::memcpy(Dest, bytes_.data() + Offset, Count);
    return true;
}

} // namespace densora::voxutils
