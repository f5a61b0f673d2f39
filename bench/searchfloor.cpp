// How cheap an exact btrfs size scan can be at best: the processor time of a
// plain walk (getdents64 and fstatat, what a scan with st_blocks only does)
// against the time of the tree searches alone that fetch the same files'
// items, in runs of nearby inode numbers as the scan asks for them, with
// nothing done with the answers. Exact sizes need both, so
// (walk + searches) / walk is a floor under what the scan's exact path can
// reach against its st_blocks path on this tree. One thread, root only.
//
//   densora-searchfloor <folder on btrfs> [rounds]
// Prints the median of the rounds (each after one warm-up of both halves).
#include "PlainList.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The plain walk, depth first; collects the inode numbers of everything that
// is not a folder (what the exact path searches for). False: a folder could
// not be read, and the figures would not compare.
bool Walk(int fd, dev_t dev, std::vector<std::uint64_t>& inodes)
{
    std::vector<std::string> dirs;
    std::uint64_t failed = 0;
    densora::bench::ListPlain(
        fd, [&](const char* name) { dirs.emplace_back(name); },
        [&](const char*, const struct stat& st) {
            if (st.st_dev == dev)
                inodes.push_back(st.st_ino);
        },
        failed);
    if (failed > 0)
        return false;
    for (const std::string& name : dirs) {
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            return false;
        struct stat st;
        const bool same = fstat(child, &st) == 0 && st.st_dev == dev;
        const bool ok = !same || Walk(child, dev, inodes);
        close(child);
        if (!ok)
            return false;
    }
    return true;
}

constexpr std::size_t kBufferBytes = 128 * 1024;
// Inodes this close share one search, as the scan's runs do.
constexpr std::uint64_t kRunGap = 48;

struct SearchCount {
    std::uint64_t calls = 0;
    std::uint64_t items = 0;
};

// Every item of the inodes, in runs of nearby numbers; 0 or an errno.
int SearchAll(int fd, const std::vector<std::uint64_t>& sorted, SearchCount& count)
{
    // A buffer with room left for one more leaf's worth was not filled: the
    // run ended there.
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return errno;
    const std::size_t ended = info.nodesize + sizeof(btrfs_ioctl_search_header);
    static_assert(kBufferBytes > sizeof(btrfs_ioctl_search_args_v2));
    auto storage = std::make_unique<std::uint64_t[]>(kBufferBytes / sizeof(std::uint64_t));
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage.get());
    const std::size_t room = kBufferBytes - sizeof(btrfs_ioctl_search_args_v2);
    std::size_t i = 0;
    while (i < sorted.size()) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] - sorted[j - 1] <= kRunGap)
            ++j;
        std::uint64_t minObject = sorted[i];
        std::uint32_t minType = 0;
        std::uint64_t minOffset = 0;
        const std::uint64_t maxObject = sorted[j - 1];
        for (;;) {
            std::memset(&args->key, 0, sizeof args->key);
            args->key.tree_id = 0;
            args->key.min_objectid = minObject;
            args->key.max_objectid = maxObject;
            args->key.min_type = minType;
            args->key.max_type = 255;
            args->key.min_offset = minOffset;
            args->key.max_offset = UINT64_MAX;
            args->key.max_transid = UINT64_MAX;
            args->key.nr_items = UINT32_MAX;
            args->buf_size = room;
            ++count.calls;
            if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0)
                return errno;
            const std::uint32_t n = args->key.nr_items;
            if (n == 0)
                break;
            count.items += n;
            // Only the last item's key matters: where the next call starts.
            const auto* at = reinterpret_cast<const unsigned char*>(args->buf);
            btrfs_ioctl_search_header last{};
            for (std::uint32_t k = 0; k < n; ++k) {
                std::memcpy(&last, at, sizeof last);
                at += sizeof last + last.len;
            }
            if (last.offset != UINT64_MAX) {
                minObject = last.objectid;
                minType = last.type;
                minOffset = last.offset + 1;
            } else if (last.type != 255) {
                minObject = last.objectid;
                minType = last.type + 1;
                minOffset = 0;
            } else {
                minObject = last.objectid + 1;
                minType = 0;
                minOffset = 0;
            }
            const auto used = static_cast<std::size_t>(at - reinterpret_cast<const unsigned char*>(args->buf));
            if (room - used >= ended || minObject > maxObject)
                break;
        }
        i = j;
    }
    return 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder on btrfs> [rounds]\n", argv[0]);
        return 2;
    }
    const int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "rounds: a number above 0\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<double> walks;
    std::vector<double> searches;
    std::vector<std::uint64_t> inodes;
    SearchCount count;
    for (int r = 0; r <= rounds; ++r) { // round 0 warms both halves up
        inodes.clear();
        const int top = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const double w0 = CpuSeconds();
        const bool walked = top >= 0 && Walk(top, st.st_dev, inodes);
        const double w1 = CpuSeconds();
        if (top >= 0)
            close(top);
        if (!walked) {
            std::fprintf(stderr, "%s: a folder below could not be read\n", argv[1]);
            return 1;
        }
        std::sort(inodes.begin(), inodes.end());
        inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
        count = {};
        const double s0 = CpuSeconds();
        const int error = SearchAll(fd, inodes, count);
        const double s1 = CpuSeconds();
        if (error != 0) {
            std::fprintf(stderr, "tree search: %s (needs root on btrfs)\n", std::strerror(error));
            return 1;
        }
        if (r > 0) {
            walks.push_back(w1 - w0);
            searches.push_back(s1 - s0);
        }
    }
    const double walk = Median(walks);
    const double search = Median(searches);
    std::printf("entries %zu, search calls %llu, items %llu (%.2f an entry)\n", inodes.size(),
                static_cast<unsigned long long>(count.calls), static_cast<unsigned long long>(count.items),
                inodes.empty() ? 0.0 : static_cast<double>(count.items) / static_cast<double>(inodes.size()));
    std::printf("walk cpu %.4f s, searches cpu %.4f s (%.0f ns an item), floor %.2f\n", walk, search,
                count.items ? search * 1e9 / static_cast<double>(count.items) : 0.0,
                walk > 0 ? (walk + search) / walk : 0.0);
    close(fd);
    return 0;
}
