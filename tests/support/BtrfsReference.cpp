#include "support/BtrfsReference.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace densora::test {

namespace {

// What one file's data items say, read with the plain (version 1) search of
// one inode at a time, through a descriptor of the file itself.
struct FileItems {
    std::int64_t inlineBytes = 0;
    std::map<std::uint64_t, std::uint64_t> extents; // disk byte number -> bytes on disk
};

bool SearchFile(const std::string& path, FileItems& items)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    btrfs_ioctl_search_args args{};
    std::uint64_t offset = 0;
    for (;;) {
        std::memset(&args, 0, sizeof args);
        args.key.min_objectid = args.key.max_objectid = st.st_ino;
        args.key.min_type = args.key.max_type = BTRFS_EXTENT_DATA_KEY;
        args.key.min_offset = offset;
        args.key.max_offset = UINT64_MAX;
        args.key.max_transid = UINT64_MAX;
        args.key.nr_items = 1;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) {
            ::close(fd);
            return false;
        }
        if (args.key.nr_items == 0)
            break;
        btrfs_ioctl_search_header h;
        std::memcpy(&h, args.buf, sizeof h);
        const char* item = args.buf + sizeof h;
        btrfs_file_extent_item fi{};
        std::memcpy(&fi, item, std::min<std::size_t>(h.len, sizeof fi));
        if (fi.type == BTRFS_FILE_EXTENT_INLINE)
            items.inlineBytes += h.len - offsetof(btrfs_file_extent_item, disk_bytenr);
        else if (fi.disk_bytenr != 0)
            items.extents[fi.disk_bytenr] = fi.disk_num_bytes;
        if (h.offset == UINT64_MAX)
            break;
        offset = h.offset + 1;
    }
    ::close(fd);
    return true;
}

} // namespace

// du's and compsize's rule over the given trees: each (device, inode) once,
// each disk extent once.
CountedFigures IndependentBtrfsCount(const std::vector<std::string>& trees)
{
    CountedFigures f;
    std::set<std::pair<dev_t, ino_t>> inodes;
    std::set<std::uint64_t> extents;
    const auto count = [&](const std::string& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !inodes.insert({st.st_dev, st.st_ino}).second)
            return;
        f.size += st.st_size;
        if (S_ISLNK(st.st_mode)) {
            f.onDisk += st.st_size;
            return;
        }
        if (!S_ISREG(st.st_mode))
            return;
        FileItems items;
        EXPECT_TRUE(SearchFile(p, items)) << p;
        f.onDisk += items.inlineBytes;
        for (const auto& [bytenr, bytes] : items.extents)
            if (extents.insert(bytenr).second)
                f.onDisk += static_cast<std::int64_t>(bytes);
    };
    for (const std::string& t : trees) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(t, ec))) {
            count(t);
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(t, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            count(it->path().string());
    }
    return f;
}

} // namespace densora::test
