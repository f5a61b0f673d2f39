#include "platform/NtfsRewrite.h"

#include "platform/DirReader.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace densora::platform {

namespace {

constexpr std::uint32_t kNtfsReparsePoint = 0x400;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kHoleUnit = 4096;
// NTFS' own four times (creation, last write, last access, change), as ntfs-3g exposes them.
constexpr const char* kNtfsTimesName = "system.ntfs_times";
constexpr char kStagingPrefix[] = ".densora-rewrite-";

// Part of a staging folder's name: random bits, so that rewrites share no
// counter; a name already taken is stepped over (EEXIST) all the same.
unsigned StagingTag() noexcept
{
    unsigned tag = 0;
    if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
        // No entropy yet (very early boot): the clock differs between
        // attempts, and EEXIST makes the caller try again anyway.
        timespec ts {};
        if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
            tag = static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec);
    }
    return tag;
}

// ntfs-3g shows alternate data streams as "user." attributes.
bool HasStreams(int fd)
{
    std::vector<char> names(4096);
    ssize_t n = ::flistxattr(fd, names.data(), names.size());
    if (n < 0 && errno == ERANGE) {
        const ssize_t want = ::flistxattr(fd, nullptr, 0);
        if (want > 0) {
            names.resize(static_cast<std::size_t>(want));
            n = ::flistxattr(fd, names.data(), names.size());
        }
    }
    if (n < 0)
        return errno != ENOTSUP; // cannot tell: do not risk dropping them
    for (ssize_t pos = 0; pos < n;) {
        const char* entry = names.data() + pos;
        if (std::strncmp(entry, "user.", 5) == 0)
            return true;
        pos += static_cast<ssize_t>(std::strlen(entry)) + 1;
    }
    return false;
}

// FNV-1a, the same sum over source and copy.
void Fnv(std::uint64_t& h, const char* data, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
}

bool AllZero(const char* data, std::size_t n) noexcept
{
    return std::all_of(data, data + n, [](char c) { return c == 0; });
}

bool WriteAll(int fd, const char* data, std::size_t n, off_t pos)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, pos);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        pos += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies all data, leaving runs of zero blocks as holes; sums what it read.
bool CopyData(int from, int to, off_t size, std::uint64_t& sum)
{
    std::vector<char> buffer(kCopyChunk);
    for (off_t pos = 0; pos < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - pos, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(from, buffer.data(), want, pos);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0) {
            errno = ESTALE; // shorter than it was: someone changed it
            return false;
        }
        Fnv(sum, buffer.data(), static_cast<std::size_t>(got));
        for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kHoleUnit) {
            const std::size_t n = std::min(kHoleUnit, static_cast<std::size_t>(got) - at);
            if (!AllZero(buffer.data() + at, n) && !WriteAll(to, buffer.data() + at, n, pos + static_cast<off_t>(at)))
                return false;
        }
        pos += got;
    }
    return ::ftruncate(to, size) == 0;
}

bool SumOf(int fd, off_t size, std::uint64_t& sum)
{
    std::vector<char> buffer(kCopyChunk);
    off_t pos = 0;
    while (pos < size) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), pos);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        Fnv(sum, buffer.data(), static_cast<std::size_t>(got));
        pos += got;
    }
    return pos == size;
}

// A fresh folder beside the file with the asked compression bit: whatever is
// created in it is written by ntfs-3g in that state.
class StagingFolder final {
public:
    StagingFolder(int dirFd, bool compress) : dirFd_(dirFd)
    {
        for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, ".densora-rewrite-%ld-%08x", static_cast<long>(::getpid()),
                          StagingTag());
            if (::mkdirat(dirFd, name, 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return;
            }
            name_ = name;
            fd_ = UniqueFd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!fd_)
            return;
        const auto attrib = ReadNtfsAttrib(fd_.get());
        if (!attrib)
            return;
        const std::uint32_t want = compress ? (*attrib | kNtfsCompressed) : (*attrib & ~kNtfsCompressed);
        if (want != *attrib && !WriteNtfsAttrib(fd_.get(), want))
            return;
        const auto now = ReadNtfsAttrib(fd_.get());
        ready_ = now && ((*now & kNtfsCompressed) != 0) == compress;
    }
    ~StagingFolder()
    {
        fd_.reset();
        if (!name_.empty() && ::unlinkat(dirFd_, name_.c_str(), AT_REMOVEDIR) != 0)
            std::fprintf(stderr, "densora: cannot remove the folder %s left by a rewrite: %s\n", name_.c_str(),
                         std::strerror(errno));
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    [[nodiscard]] bool Ready() const noexcept { return ready_; }
    [[nodiscard]] int Fd() const noexcept { return fd_.get(); }

private:
    int dirFd_;
    UniqueFd fd_;
    std::string name_;
    bool ready_ = false;
};

CompressionStatus StatusOf(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT: return CompressionStatus::NoSpace;
    case EROFS: return CompressionStatus::ReadOnlyMount;
    case EACCES:
    case EPERM: return CompressionStatus::ReadOnly;
    default: return CompressionStatus::Failed;
    }
}

} // namespace

bool IsStagingFolderName(const char* name) noexcept
{
    if (!name || std::strncmp(name, kStagingPrefix, sizeof kStagingPrefix - 1) != 0)
        return false;
    const char* marks = name + sizeof kStagingPrefix - 1;
    if (*marks == '\0')
        return false;
    // Decimal and hexadecimal marks between dashes, nothing else: a user's
    // own ".densora-rewrite-notes" stays theirs.
    for (const char* c = marks; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || *c == '-'))
            return false;
    return true;
}

bool OpenByAnotherProcess(dev_t dev, ino_t ino)
{
    const pid_t self = ::getpid();
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return false;
    DirReader processes(proc.get());
    DirEntry p;
    while (processes.Next(p)) {
        char* end = nullptr;
        const long pid = std::strtol(p.name, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fdDir = std::string(p.name) + "/fd";
        const UniqueFd fds(::openat(proc.get(), fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds)
            continue; // gone, or not ours to look at
        DirReader reader(fds.get());
        DirEntry e;
        while (reader.Next(e)) {
            struct stat st {};
            if (::fstatat(fds.get(), e.name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino)
                return true;
        }
    }
    return false;
}

CompressionStatus RewriteNtfsFile(int dirFd, const char* name, const struct stat& st, std::uint32_t attrib,
                                  bool compress)
{
    if (attrib & kNtfsReparsePoint)
        return CompressionStatus::ReparsePoint;
    if (st.st_nlink > 1)
        return CompressionStatus::HardLinks;
    const UniqueFd from(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from)
        return StatusOf(errno);
    struct stat now {};
    if (::fstat(from.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev || !S_ISREG(now.st_mode))
        return CompressionStatus::NotFound;
    if (HasStreams(from.get()))
        return CompressionStatus::Streams;
    if (OpenByAnotherProcess(now.st_dev, now.st_ino))
        return CompressionStatus::InUse;
    unsigned char times[32];
    const ssize_t timesLength = ::fgetxattr(from.get(), kNtfsTimesName, times, sizeof times);

    const StagingFolder staging(dirFd, compress);
    if (!staging.Ready())
        return staging.Fd() < 0 ? StatusOf(errno) : CompressionStatus::Unsupported;
    UniqueFd to(::openat(staging.Fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to)
        return StatusOf(errno);
    // From here on every way out removes the copy, unless it took the original's place.
    bool placed = false;
    struct Cleanup {
        int dir;
        const char* name;
        const bool& placed;
        ~Cleanup()
        {
            if (!placed && ::unlinkat(dir, name, 0) != 0)
                std::fprintf(stderr, "densora: cannot remove an unfinished copy of %s: %s\n", name,
                             std::strerror(errno));
        }
    } cleanup{staging.Fd(), name, placed};

    std::uint64_t sourceSum = 14695981039346656037ull;
    if (!CopyData(from.get(), to.get(), now.st_size, sourceSum) || ::fsync(to.get()) != 0)
        return StatusOf(errno);
    // Owner and mode where the mount keeps them (with no user mapping
    // ntfs-3g shows fixed ones and takes the calls without effect).
    if (::fchown(to.get(), now.st_uid, now.st_gid) != 0 || ::fchmod(to.get(), now.st_mode & 07777) != 0)
        return StatusOf(errno);
    // The attribute word: everything but the compression bit, which the folder gave.
    const auto newAttrib = ReadNtfsAttrib(to.get());
    if (!newAttrib || ((*newAttrib & kNtfsCompressed) != 0) != compress)
        return CompressionStatus::Unsupported;
    const std::uint32_t carried = (attrib & ~(kNtfsCompressed | kNtfsSparse)) | (*newAttrib & (kNtfsCompressed | kNtfsSparse));
    if (carried != *newAttrib && !WriteNtfsAttrib(to.get(), carried))
        return StatusOf(errno);
    // Times last: writing anything above would move them again.
    if (timesLength > 0 && ::fsetxattr(to.get(), kNtfsTimesName, times, static_cast<std::size_t>(timesLength), 0) != 0)
        return StatusOf(errno);
    const struct timespec posixTimes[2] = {now.st_atim, now.st_mtim};
    if (::futimens(to.get(), posixTimes) != 0 || ::fsync(to.get()) != 0)
        return StatusOf(errno);

    // The copy as it reads back from the volume, against what the original held.
    std::uint64_t copySum = 14695981039346656037ull;
    const UniqueFd check(::openat(staging.Fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!check || !SumOf(check.get(), now.st_size, copySum) || copySum != sourceSum)
        return CompressionStatus::Failed;
    struct stat still {};
    if (::fstat(from.get(), &still) != 0 || still.st_size != now.st_size || still.st_mtim.tv_sec != now.st_mtim.tv_sec ||
        still.st_mtim.tv_nsec != now.st_mtim.tv_nsec)
        return CompressionStatus::InUse; // written to while we copied
    if (::renameat(staging.Fd(), name, dirFd, name) != 0)
        return StatusOf(errno);
    placed = true;
    if (::fsync(dirFd) != 0 && errno != EINVAL && errno != EBADF)
        return CompressionStatus::Failed;
    return CompressionStatus::Done;
}

} // namespace densora::platform
