// The reference walker for the benchmark: the system calls a size scan cannot
// do without (openat, getdents64, fstatat) on two threads, and nothing else.
// Prints the logical bytes and the bytes on disk of the tree below a folder.
#include "PlainList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sums {
    std::int64_t size = 0;
    std::int64_t disk = 0;
    std::uint64_t failed = 0; // entries and folders not read
};

// Lists one folder: sums its files into s, collects its subfolders' names.
void ListFolder(int fd, Sums& s, std::vector<std::string>& dirs)
{
    densora::bench::ListPlain(
        fd, [&](const char* name) { dirs.emplace_back(name); },
        [&](const char*, const struct stat& st) {
            s.size += st.st_size;
            s.disk += static_cast<std::int64_t>(st.st_blocks) * 512;
        },
        s.failed);
}

// Recursive on purpose: the plainest possible walk.
void Walk(int fd, Sums& s)
{
    std::vector<std::string> dirs;
    ListFolder(fd, s, dirs);
    for (const auto& name : dirs) {
        const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            ++s.failed;
            continue;
        }
        Walk(sub, s);
        close(sub);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: densora-refwalk FOLDER\n");
        return 2;
    }
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror(argv[1]);
        return 2;
    }
    // The top level: files summed here, subfolders shared out to two threads.
    std::vector<std::string> tops;
    Sums total;
    ListFolder(root, total, tops);
    std::atomic<std::size_t> next{0};
    Sums parts[2];
    auto work = [&](Sums& s) {
        for (std::size_t i; (i = next.fetch_add(1)) < tops.size();) {
            const int fd = openat(root, tops[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                ++s.failed;
                continue;
            }
            Walk(fd, s);
            close(fd);
        }
    };
    std::thread a(work, std::ref(parts[0]));
    std::thread b(work, std::ref(parts[1]));
    a.join();
    b.join();
    for (const Sums& p : parts) {
        total.size += p.size;
        total.disk += p.disk;
        total.failed += p.failed;
    }
    std::printf("%lld %lld\n", static_cast<long long>(total.size), static_cast<long long>(total.disk));
    if (total.failed > 0) {
        std::fprintf(stderr, "densora-refwalk: %llu entries or folders could not be read\n",
                     static_cast<unsigned long long>(total.failed));
        return 1;
    }
    return 0;
}
