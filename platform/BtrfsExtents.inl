// Item walk of a tree search result, kept apart for the fuzz target.
#include <linux/btrfs.h>

#include <cstring>

namespace densora::platform {

template <typename Fn>
std::size_t ForEachSearchItem(const unsigned char* buf, std::size_t bytes, std::uint32_t count, Fn&& fn)
{
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes - at < sizeof(btrfs_ioctl_search_header))
            break;
        btrfs_ioctl_search_header h;
        std::memcpy(&h, buf + at, sizeof h);
        const std::size_t itemAt = at + sizeof h;
        if (h.len > bytes - itemAt)
            break;
        fn(h.objectid, h.type, h.offset, buf + itemAt, static_cast<std::size_t>(h.len));
        at = itemAt + h.len;
    }
    return at;
}

} // namespace densora::platform
