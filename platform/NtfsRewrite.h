#pragma once
// ntfs-3g switches compression only on folders: a file written into a
// compressed folder is compressed, a file that already holds data keeps what
// it has. So an existing file follows by being written anew.
#include "platform/Compression.h"
#include "platform/CompressionResult.h"
#include "platform/UniqueFd.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace densora::platform {

// Rewrites the regular file `name` of dirFd (file: its only descriptor in this
// process, opened for reading, closed before the call returns; st: its
// fstatat; attrib: its attribute word) into a new file made in a fresh staging folder of the asked
// state (options.decompress) beside it: data with its holes, the security
// descriptor (owner, mode, ACL), the attribute word and the times, then fsync
// and a rename over the original. Anything short of a whole, equal copy
// leaves the original as it was. Refuses files that the rewrite would change
// in ways nobody sees coming: several hard links, alternate data streams (or
// a mount that hides them), reparse points, a security descriptor or ACL
// that does not come through, files that another process has open or mapped,
// and files that were replaced, deleted or written to while the copy was
// made (Changed). While it runs it holds a write lease on the file where it
// may (the caller has SIGIO ignored): anyone who opens the file meanwhile
// waits a moment and the rewrite steps back ("in use").
[[nodiscard]] CompressionStatus RewriteNtfsFile(UniqueFd file, int dirFd, const char* name, const struct stat& st,
                                                std::uint32_t attrib, const CompressionOptions& options);

// True when a process other than this one has (dev, ino) open or mapped, as
// far as /proc tells.
[[nodiscard]] bool OpenByAnotherProcess(dev_t dev, ino_t ino);

// True for the name of a folder the rewrite stages its copies in (its own
// shape: ".densora-rewrite-" and the owner's marks). Every walk passes such a
// folder over: its contents are a copy in the making, or what a killed
// rewrite left behind, never the user's data.
[[nodiscard]] bool IsStagingFolderName(const char* name) noexcept;

// What clearing away staging folders did.
struct StagingSweep final {
    std::int64_t removed = 0; // folders of rewrites that no longer run, removed
    std::int64_t bytes = 0;   // the data they held
    std::int64_t live = 0;    // folders of rewrites still running, left alone
    std::int64_t failed = 0;  // stale folders that could not be removed (errno in lastError)
    int lastError = 0;

    void Add(const StagingSweep& other) noexcept;
    // One sentence for the run's notes ("" when nothing was removed and
    // nothing failed).
    [[nodiscard]] std::string Note() const;
};

// For an entry `name` of dirFd that IsStagingFolderName: removes it with
// everything in it when the process that made it is gone (the name carries
// the boot, process id and process start time of its maker), leaves it when
// that process still runs.
[[nodiscard]] StagingSweep RemoveStaleStagingFolder(int dirFd, const char* name);

// The same for every staging folder in the open folder folderFd (listed from
// its start; its offset moves).
[[nodiscard]] StagingSweep SweepStagingFolders(int folderFd);

} // namespace densora::platform
