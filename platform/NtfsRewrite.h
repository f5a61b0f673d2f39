#pragma once
// ntfs-3g switches compression only on folders: a file written into a
// compressed folder is compressed, a file that already holds data keeps what
// it has. So an existing file follows by being written anew.
#include "platform/Compression.h"

#include <sys/stat.h>

#include <cstdint>

namespace densora::platform {

// Rewrites the regular file `name` of dirFd (st: its fstatat, attrib: its
// attribute word) into a new file made in a fresh folder of the asked state
// beside it: data with its holes, times, mode, owner and the attribute word,
// then fsync and a rename over the original. The contents are compared before
// the rename; anything short of a whole, equal copy leaves the original as it
// was. Refuses files that the rewrite would change in ways nobody sees coming:
// several hard links, alternate data streams, reparse points, files that
// another process has open.
[[nodiscard]] CompressionStatus RewriteNtfsFile(int dirFd, const char* name, const struct stat& st,
                                                std::uint32_t attrib, bool compress);

// True when a process other than this one has (dev, ino) open, as far as
// /proc tells.
[[nodiscard]] bool OpenByAnotherProcess(dev_t dev, ino_t ino);

// True for the name of a folder the rewrite stages its copies in (its own
// shape: ".densora-rewrite-" and the owner's marks). Every walk passes such a
// folder over: its contents are a copy in the making, or what a killed
// rewrite left behind, never the user's data.
[[nodiscard]] bool IsStagingFolderName(const char* name) noexcept;

} // namespace densora::platform
