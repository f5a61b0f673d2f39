#pragma once
// Lists one directory through getdents64 on a descriptor of our own, without
// allocating per entry. "." and ".." are never returned.
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace densora::platform {

// Opens a directory for listing and for *at() calls relative to it.
// parent may be AT_FDCWD. Never follows a symbolic link in the last component;
// does not trigger automounts. Returns an invalid fd (errno set) on failure.
[[nodiscard]] UniqueFd OpenDirectory(int parent, const char* name) noexcept;
// The same, but a symbolic link in the last component is followed: for a
// folder the user named, never for one met inside a tree.
[[nodiscard]] UniqueFd OpenDirectoryFollowing(int parent, const char* name) noexcept;

// d_type values as the kernel reports them (DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN …).
struct DirEntry final {
    const char* name = nullptr; // valid until the next call of Next()
    std::uint64_t inode = 0;
    unsigned char type = 0;
};

class DirReader final {
public:
    // Borrows fd: the caller keeps it open while the reader is used. The
    // listing starts at the directory's beginning (the offset is rewound).
    explicit DirReader(int fd) noexcept;
    // Lists another directory with the same buffer. rewind false: fd was just
    // opened, so its offset is already at the beginning (saves a system call).
    void Reset(int fd, bool rewind = true) noexcept;
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    // False at the end or on an error (then error() is the errno).
    [[nodiscard]] bool Next(DirEntry& entry) noexcept;
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    int fd_;
    int error_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    alignas(8) char buffer_[32768];
};

} // namespace densora::platform
