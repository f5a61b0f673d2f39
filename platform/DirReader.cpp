/*
 * Opens directories and walks their entries block by block: Next hands out records from the buffer
 * and asks the kernel for more once pos_ reaches end_. Reset points the reader at another
 * descriptor and drops what was still buffered.
 */
#include "platform/DirReader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace densora::platform {

namespace {
// The kernel's getdents64 record; the name follows the fixed fields and ends with a null byte.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool IsDotOrDotDot(const char* n) noexcept
{
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

UniqueFd OpenDirectoryWith(int parent, const char* name, int extraFlags) noexcept
{
    int fd;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | extraFlags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}
} // namespace

UniqueFd OpenDirectory(int parent, const char* name) noexcept
{
    return OpenDirectoryWith(parent, name, O_NOFOLLOW);
}

UniqueFd OpenDirectoryFollowing(int parent, const char* name) noexcept
{
    return OpenDirectoryWith(parent, name, 0);
}

DirReader::DirReader(int fd) noexcept : fd_(fd)
{
    Reset(fd, true);
}

void DirReader::Reset(int fd, bool rewind) noexcept
{
    fd_ = fd;
    error_ = 0;
    pos_ = 0;
    end_ = 0;
    // A descriptor that cannot seek (ESPIPE) is let through; another error is kept, and Next then
    // returns false before it reads anything.
    if (rewind && ::lseek(fd_, 0, SEEK_SET) < 0 && errno != ESPIPE)
        error_ = errno;
}

bool DirReader::Next(DirEntry& entry) noexcept
{
    for (;;) {
        if (pos_ >= end_) {
            if (error_ != 0)
                return false;
            const long n = ::syscall(SYS_getdents64, fd_, buffer_, sizeof buffer_);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error_ = errno;
                return false;
            }
            if (n == 0)
                return false;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        // Records differ in length, so d_reclen leads to the next one. The name handed out points
        // into buffer_, which a later refill overwrites.
        const auto* d = reinterpret_cast<const LinuxDirent64*>(buffer_ + pos_);
        pos_ += d->d_reclen;
        if (IsDotOrDotDot(d->d_name))
            continue;
        entry.name = d->d_name;
        entry.inode = d->d_ino;
        entry.type = d->d_type;
        return true;
    }
}

} // namespace densora::platform
