#pragma once
// The mounts this process sees, from /proc/self/mountinfo: where each is
// mounted, its file system type and its source. Reading it is quick, but it
// is a file-system call all the same: call it from a worker.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace densora::platform {

struct MountEntry final {
    std::string mountPoint; // unescaped ("\040" is a blank)
    std::string type;       // "btrfs", "fuseblk", "nfs4", ...
    std::string source;     // "/dev/sda2", "server:/export", ...
};

// One line of mountinfo; nothing for a line not in its shape.
[[nodiscard]] std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// Every mount of the table; false with errno's text in why when it cannot be read.
[[nodiscard]] bool ReadMountTable(std::vector<MountEntry>& mounts, std::string& why);

// Mounts of storage a user browses (block devices, FUSE volumes such as
// ntfs-3g, network shares), not the kernel's own (proc, sysfs, cgroup, ...).
[[nodiscard]] bool IsVolumeMount(const MountEntry& mount);

} // namespace densora::platform
