#pragma once
// Switches file based compression of one file or folder where the file system
// has it: btrfs (files and folders) and ntfs-3g (folders; files only where the
// driver takes the attribute, which it does not today).
#include <string>

namespace densora::platform {

enum class CompressionStatus {
    Done,          // the entry is now in the asked state
    NotFound,      // cannot be looked at
    NotRegular,    // symbolic link, fifo, socket or device: never opened
    Unsupported,   // the file system has no file based compression (or not for this entry)
    ReadOnlyMount,
    ReadOnly,      // immutable, append-only, no write permission bit, no access, or ntfs read-only attribute
    InUse,         // being executed, or open elsewhere (no write lease to be had)
    NoCow,         // btrfs data without copy-on-write cannot be compressed
    Failed,        // the file system refused the change or the data could not be rewritten
};

// Compress (decompress false) or decompress one entry, never following a final
// symbolic link. A folder only changes its own setting, which new entries
// inherit. Any status but Done leaves the data as it was.
[[nodiscard]] CompressionStatus SetEntryCompression(const std::string& path, bool decompress);

[[nodiscard]] const char* CompressionStatusName(CompressionStatus status) noexcept;

} // namespace densora::platform
