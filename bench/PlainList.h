#pragma once
// The plain listing the benchmark's own walkers share: getdents64 straight
// into a buffer, and fstatat for every entry that is not told a folder by its
// listing, nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace densora::bench {

struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

inline bool Dots(const char* n)
{
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Lists the folder fd: folder(name) for each subfolder, file(name, stat) for
// every other entry. The entries counted in `failed` could not be listed or
// looked at.
template <typename Folder, typename File>
void ListPlain(int fd, Folder&& folder, File&& file, std::uint64_t& failed)
{
    alignas(8) char buf[32768];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0)
            ++failed;
        if (n <= 0)
            return;
        for (long pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const Dirent64*>(buf + pos);
            pos += d->reclen;
            if (Dots(d->name))
                continue;
            if (d->type == DT_DIR) {
                folder(d->name);
                continue;
            }
            struct stat st;
            if (fstatat(fd, d->name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
                ++failed;
                continue;
            }
            if (S_ISDIR(st.st_mode))
                folder(d->name);
            else
                file(d->name, st);
        }
    }
}

} // namespace densora::bench
