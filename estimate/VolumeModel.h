#pragma once
// What the estimate needs to know about the file system of a folder: which
// model applies (btrfs or NTFS through ntfs-3g), its sector or cluster size,
// btrfs' max_inline and the compress= / compress-force= option it is mounted
// with.
#include "estimate/BtrfsCodec.h"

#include <cstdint>
#include <optional>
#include <string>

namespace densora::estimate {

enum class FsModel {
    Btrfs,
    Ntfs
};

struct MountCompression final {
    std::optional<Algorithm> algorithm; // none: compress= not given (or "no")
    int level = 0;                      // 0: the algorithm's default
    bool force = false;                 // compress-force=
    std::uint64_t maxInline = 2048;     // btrfs' default since 4.6
};

// Parses the super options of a btrfs mount ("rw,relatime,compress=zstd:3,...").
[[nodiscard]] MountCompression ParseBtrfsOptions(const std::string& superOptions);

struct VolumeModel final {
    std::string fileSystem; // "btrfs", "ntfs-3g", … (as the report names it)
    bool supported = false; // an estimate can be made here
    FsModel model = FsModel::Btrfs;
    std::uint64_t blockSize = 4096; // btrfs' sector, NTFS' cluster
    MountCompression mount;
};

// statfs and the mount's entry in /proc/self/mountinfo. Can block on a hung
// mount: never on a window's thread. False when the folder cannot be queried.
bool QueryVolumeModel(const std::string& folder, VolumeModel& model);

} // namespace densora::estimate
