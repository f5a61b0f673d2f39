#pragma once
// Switches file based compression of one file or folder where the file system
// has it: btrfs (files and folders) and ntfs-3g (folders by their attribute,
// files by rewriting them into a folder of the asked state).
#include "platform/CompressionResult.h"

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
    Shared,        // the data that would be rewritten is shared with a snapshot or another file
    NoSpace,       // the volume has no room for the data uncompressed (nothing changed)
    HardLinks,     // ntfs-3g rewrite: more than one name for the file
    Streams,       // ntfs-3g rewrite: the file has alternate data streams
    ReparsePoint,  // ntfs-3g rewrite: a reparse point
    NotRewritten,  // btrfs: part of the data kept its old place through the rewrite and its retries
    AlreadyCompressed, // btrfs: every extent already uses the asked algorithm; left as it is (not a refusal)
    Changed,       // ntfs-3g rewrite: replaced, deleted or written to while the copy was made (copy dropped)
    PermissionsNotCarried, // ntfs-3g rewrite: the security descriptor or ACL could not be given to the copy
    StreamsHidden, // ntfs-3g rewrite: the mount cannot list alternate data streams (streams_interface=none)
};

// Compress (decompress false) or decompress one entry, never following a final
// symbolic link. A folder only changes its own setting, which new entries
// inherit. Any status but Done leaves the data as it was (its contents always;
// a btrfs file that was given way or not wholly rewritten (InUse,
// NotRewritten) keeps the part already compressed).
[[nodiscard]] CompressionStatus SetEntryCompression(const std::string& path, bool decompress);
[[nodiscard]] CompressionStatus SetEntryCompression(const std::string& path, const CompressionOptions& options);

// The same for the entry `name` of the open folder dirFd (AT_FDCWD: the
// current folder), so that trees deeper than PATH_MAX can be switched. name
// is one component: never a symbolic link, nor is any folder above it
// looked up again.
[[nodiscard]] CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options);

// Why an entry was refused, as a sentence for the user: the one table of
// words for the statuses, shared by the window and the command line.
[[nodiscard]] const char* CompressionStatusReason(CompressionStatus status) noexcept;

} // namespace densora::platform
