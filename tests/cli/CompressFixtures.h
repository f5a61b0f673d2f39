#pragma once
// For the compress command's tests: running the real densora-cli (and killing
// it part way), and a record of every regular file of a tree (contents and
// times), read relative to folder descriptors so that trees deeper than
// PATH_MAX can be recorded too.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include "cli/CliRun.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace densora::test {

using CliRun = ProgramResult;

// Runs densora-cli as RunDensoraCli(args) does, killing it with SIGKILL
// killAfterMs after its start if it is still running.
inline CliRun RunDensoraCli(const std::vector<std::string>& args, int killAfterMs)
{
    std::vector<std::string> argv{DENSORA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.killAfterMs = killAfterMs;
    return RunCapture(argv, std::move(options));
}

// The refusals the command listed (with --verbose): path -> reason.
inline std::map<std::string, std::string> ListedRefusals(const std::string& err)
{
    std::map<std::string, std::string> listed;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("  ", 0) != 0 || line.rfind("  ... and ", 0) == 0)
            continue;
        const std::size_t colon = line.rfind(": ");
        if (colon != std::string::npos)
            listed[line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
    return listed;
}

struct FileRecord {
    std::uint64_t sum = 0;
    std::int64_t size = 0;
    struct timespec mtime {};
    bool operator==(const FileRecord& o) const
    {
        return sum == o.sum && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

inline std::uint64_t SumOfFd(int fd)
{
    std::uint64_t h = 14695981039346656037ull;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            return n == 0 ? h : 0;
        for (ssize_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
            h *= 1099511628211ull;
        }
    }
}

// Every regular file below dirFd by relative path (links not followed).
inline void RecordTreeAt(int dirFd, const std::string& prefix, std::map<std::string, FileRecord>& out)
{
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                RecordTreeAt(sub, prefix + n + "/", out);
                ::close(sub);
            }
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
            FileRecord r;
            r.size = st.st_size;
            r.mtime = st.st_mtim;
            if (fd >= 0) {
                r.sum = SumOfFd(fd);
                ::close(fd);
            }
            out[prefix + n] = r;
        }
    }
}

inline std::map<std::string, FileRecord> RecordTree(const std::string& root)
{
    std::map<std::string, FileRecord> out;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        RecordTreeAt(fd, "", out);
        ::close(fd);
    }
    return out;
}

// Whether any data of the open file is stored compressed (FIEMAP's encoded flag).
inline bool HasEncodedExtent(int fd)
{
    const std::size_t bytes = sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent);
    auto storage = std::make_unique<std::uint64_t[]>(bytes / 8 + 1);
    auto* map = reinterpret_cast<struct fiemap*>(storage.get());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 64;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return false;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_ENCODED)
            return true;
    return false;
}

inline bool HasEncodedExtent(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool encoded = HasEncodedExtent(fd);
    ::close(fd);
    return encoded;
}

} // namespace densora::test
