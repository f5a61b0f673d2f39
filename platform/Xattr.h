#pragma once
// Extended attributes and inode flags that carry the compression state on the
// file systems that have one: btrfs' "btrfs.compression" property and the
// Windows attribute word that ntfs-3g exposes as "system.ntfs_attrib".
#include <cstdint>
#include <optional>

namespace densora::platform {

// Bits of the Windows attribute word (as ntfs-3g reports it).
inline constexpr std::uint32_t kNtfsReadOnly = 0x1;
inline constexpr std::uint32_t kNtfsSparse = 0x200;
inline constexpr std::uint32_t kNtfsCompressed = 0x800;

// The attribute word of an open entry; nothing on any other file system.
// Works on descriptors opened for reading (not O_PATH).
[[nodiscard]] std::optional<std::uint32_t> ReadNtfsAttrib(int fd) noexcept;
// The same by path, following a final symbolic link (for a folder the user named).
[[nodiscard]] std::optional<std::uint32_t> ReadNtfsAttribOfPath(const char* path) noexcept;
// Writes the whole word; ntfs-3g silently ignores bits it does not let change,
// so callers read it back.
[[nodiscard]] bool WriteNtfsAttrib(int fd, std::uint32_t attrib) noexcept;

// True when "btrfs.compression" names an algorithm (anything but "", "no", "none").
[[nodiscard]] bool HasBtrfsCompressionProperty(int fd) noexcept;
// Sets the property ("zstd", "none", …). False with errno set on failure.
[[nodiscard]] bool SetBtrfsCompressionProperty(int fd, const char* value) noexcept;

// FS_IOC_GETFLAGS (FS_COMPR_FL, FS_NOCOW_FL, FS_IMMUTABLE_FL …). False when the
// file system has no such flags.
[[nodiscard]] bool ReadInodeFlags(int fd, unsigned& flags) noexcept;

} // namespace densora::platform
