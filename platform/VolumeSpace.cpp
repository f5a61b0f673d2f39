/*
 * Estimates how much new file data a volume can take and decides whether a planned growth fits.
 * FreeDataBytes starts from statfs and, on btrfs, lowers that figure to the sum of the two
 * helpers' results if both could be had. GrowthFits is plain arithmetic on such a figure and
 * touches no volume.
 */
#include "platform/VolumeSpace.h"

#include "platform/FileSystem.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include <algorithm>
#include <memory>

namespace densora::platform {

namespace {

// Free room inside the data chunks (data and mixed block groups).
std::optional<std::uint64_t> BtrfsChunkFree(int fd) noexcept
{
    // With no slots offered, the first call only reports how many records there are; the second
    // fetches them.
    btrfs_ioctl_space_args probe{};
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, &probe) != 0 || probe.total_spaces == 0)
        return std::nullopt;
    const std::uint64_t slots = probe.total_spaces;
    const std::size_t bytes = sizeof(btrfs_ioctl_space_args) + slots * sizeof(btrfs_ioctl_space_info);
    // Allocated as 64-bit words, rounded up, so that the struct laid over it is aligned.
    auto storage = std::make_unique<std::uint64_t[]>((bytes + 7) / 8);
    auto* args = reinterpret_cast<btrfs_ioctl_space_args*>(storage.get());
    args->space_slots = slots;
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, args) != 0)
        return std::nullopt;
    std::uint64_t free = 0;
    // The number of records can change between the two calls; the smaller count stays within both
    // the buffer and what was filled.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(args->total_spaces, slots); ++i) {
        const btrfs_ioctl_space_info& s = args->spaces[i];
        if ((s.flags & BTRFS_BLOCK_GROUP_DATA) && s.total_bytes > s.used_bytes)
            free += s.total_bytes - s.used_bytes;
    }
    return free;
}

// Device space not yet allocated to any chunk (needs CAP_SYS_ADMIN on some kernels).
std::optional<std::uint64_t> BtrfsUnallocated(int fd) noexcept
{
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return std::nullopt;
    std::uint64_t free = 0;
    std::uint64_t found = 0;
    // Device ids can have gaps: with devices 1 and 3, id 2 fails and is skipped, and the loop ends
    // once both are found.
    for (std::uint64_t id = 1; id <= info.max_id && found < info.num_devices; ++id) {
        btrfs_ioctl_dev_info_args dev{};
        dev.devid = id;
        if (::ioctl(fd, BTRFS_IOC_DEV_INFO, &dev) != 0)
            continue; // a device id left free by a removed device
        ++found;
        if (dev.total_bytes > dev.bytes_used)
            free += dev.total_bytes - dev.bytes_used;
    }
    if (found == 0)
        return std::nullopt;
    return free;
}

} // namespace

std::optional<std::uint64_t> FreeDataBytes(int fd) noexcept
{
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0)
        return std::nullopt;
    std::uint64_t free = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
    if (KindOfMagic(static_cast<long>(sf.f_type)) == FsKind::Btrfs) {
        const auto chunks = BtrfsChunkFree(fd);
        const auto unallocated = BtrfsUnallocated(fd);
        // One part alone would understate the room, so without both the statfs figure stands.
        if (chunks && unallocated)
            free = std::min(free, *chunks + *unallocated);
    }
    return free;
}

bool GrowthFits(std::uint64_t growth, std::uint64_t free) noexcept
{
    // Growth of 16 MiB gets the 8 MiB floor and needs 24 MiB free; 1 GiB gets 64 MiB. The margin
    // is compared first so that the subtraction cannot wrap, and growth + margin, which could
    // overflow, is never formed.
    const std::uint64_t margin = std::max<std::uint64_t>(8ull << 20, growth / 16);
    return free >= margin && free - margin >= growth;
}

} // namespace densora::platform
