#include "platform/Compression.h"

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "platform/XdgBase.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace densora::platform {

namespace {

// The kernel's number for zstd in the defragment request (its own enum, not
// the encoded-I/O numbering of the public header).
constexpr std::uint32_t kDefragZstd = 3;
constexpr std::size_t kRewriteChunk = 1 << 20;
constexpr std::uint64_t kDefragPiece = 16 << 20;
constexpr std::uint32_t kFiemapExtents = 64;

enum class Target { Btrfs, Ntfs3g, Unsupported };

// Opens what an O_PATH descriptor names, for real I/O, without a second look-up
// of the path (so a name swapped in between cannot be opened instead).
UniqueFd Reopen(int pathFd, const std::string& path, const struct stat& expected, int flags)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pathFd);
    int fd = ::open(proc, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: open by name without following and make sure it is the same entry.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
                ::close(fd);
                errno = ESTALE;
                return UniqueFd();
            }
        }
    }
    return UniqueFd(fd);
}

Target TargetOf(const struct statfs& sf, int fd)
{
    const long type = static_cast<long>(sf.f_type);
    if (KindOfMagic(type) == FsKind::Btrfs)
        return Target::Btrfs;
    if (IsFuseMagic(type) && ReadNtfsAttrib(fd))
        return Target::Ntfs3g;
    return Target::Unsupported;
}

CompressionStatus StatusOfErrno(int err)
{
    switch (err) {
    case EPERM:
    case EACCES: return CompressionStatus::ReadOnly;
    case EROFS: return CompressionStatus::ReadOnlyMount;
    case ETXTBSY:
    case EAGAIN:
    case EBUSY: return CompressionStatus::InUse;
    case ENOENT:
    case ENOTDIR: return CompressionStatus::NotFound;
    default: return CompressionStatus::Failed;
    }
}

// A lease break is announced with SIGIO, whose default action ends the
// process. Nothing here needs the signal (the rewrite polls the lease), so it
// is ignored unless the program already handles it.
void IgnoreLeaseBreakSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGIO, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

// A write lease is granted only while no one else has the file open; while we
// hold it, anyone who opens the file waits for us.
class WriteLease final {
public:
    explicit WriteLease(int fd) noexcept : fd_(fd) { held_ = ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0; }
    ~WriteLease()
    {
        if (held_)
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;
    [[nodiscard]] bool Held() const noexcept { return held_; }
    // False once someone else asked for the file: stop and let them in.
    [[nodiscard]] bool Unbroken() const noexcept { return held_ && ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

private:
    int fd_;
    bool held_ = false;
};

// Writes the bytes of [begin, end) back where they are. btrfs writes them as a
// new extent, uncompressed now that the inode asks for no compression.
bool RewriteRange(int fd, off_t begin, off_t end, std::vector<char>& buffer, const WriteLease& lease)
{
    for (off_t pos = begin; pos < end;) {
        if (!lease.Unbroken())
            return false;
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - pos, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(fd, buffer.data(), want, pos);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break; // end of file
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::pwrite(fd, buffer.data() + done, static_cast<std::size_t>(got - done), pos + done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += n;
        }
        pos += got;
    }
    return true;
}

// Every data range, holes skipped (for file systems without FIEMAP).
bool RewriteAllData(int fd, off_t size, std::vector<char>& buffer, const WriteLease& lease)
{
    for (off_t pos = 0; pos < size;) {
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO; // nothing but a hole up to the end
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        hole = std::min(hole, size);
        if (!RewriteRange(fd, data, hole, buffer, lease))
            return false;
        pos = hole;
    }
    return true;
}

// Rewrites only the extents stored compressed: plain extents stay where they
// are (and stay shared with snapshots and clones), holes stay holes.
bool RewriteCompressedExtents(int fd, off_t size, const WriteLease& lease)
{
    std::vector<char> buffer(kRewriteChunk);
    const std::size_t mapBytes = sizeof(struct fiemap) + kFiemapExtents * sizeof(struct fiemap_extent);
    auto storage = std::make_unique<std::uint64_t[]>((mapBytes + 7) / 8);
    auto* map = reinterpret_cast<struct fiemap*>(storage.get());
    std::uint64_t pos = 0;
    while (pos < static_cast<std::uint64_t>(size)) {
        std::fill_n(storage.get(), (mapBytes + 7) / 8, 0);
        map->fm_start = pos;
        map->fm_length = FIEMAP_MAX_OFFSET - pos;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kFiemapExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            if (errno == EOPNOTSUPP || errno == ENOTTY)
                return RewriteAllData(fd, size, buffer, lease);
            return false;
        }
        if (map->fm_mapped_extents == 0)
            break;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            const std::uint64_t end = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_ENCODED) {
                const auto from = static_cast<off_t>(std::max<std::uint64_t>(e.fe_logical, pos));
                const auto to = static_cast<off_t>(std::min<std::uint64_t>(end, static_cast<std::uint64_t>(size)));
                if (from < to && !RewriteRange(fd, from, to, buffer, lease))
                    return false;
            }
            pos = std::max<std::uint64_t>(pos, end);
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last)
            break;
    }
    return true;
}

// Data stored without copy-on-write is never compressed, and btrfs takes no
// compression property for it at all: asked to decompress, such an entry is
// already what is asked.
bool IsNoCow(int fd)
{
    unsigned flags = 0;
    return ReadInodeFlags(fd, flags) && (flags & FS_NOCOW_FL);
}

CompressionStatus SwitchBtrfsFolder(int fd, bool decompress)
{
    if (!SetBtrfsCompressionProperty(fd, decompress ? "none" : "zstd")) {
        if (errno != EINVAL)
            return StatusOfErrno(errno);
        return decompress && IsNoCow(fd) ? CompressionStatus::Done : CompressionStatus::NoCow;
    }
    return CompressionStatus::Done;
}

CompressionStatus SwitchBtrfsFile(int pathFd, const std::string& path, const struct stat& st, bool decompress)
{
    UniqueFd fd = Reopen(pathFd, path, st, O_RDWR | O_NONBLOCK | O_NOATIME);
    if (!fd && errno == EPERM)
        fd = Reopen(pathFd, path, st, O_RDWR | O_NONBLOCK); // O_NOATIME is for the owner only
    if (!fd)
        return StatusOfErrno(errno);
    // O_NONBLOCK only kept the open from waiting on someone else's lease.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    unsigned flags = 0;
    if (ReadInodeFlags(fd.get(), flags)) {
        if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
            return CompressionStatus::ReadOnly;
        if (flags & FS_NOCOW_FL)
            return decompress ? CompressionStatus::Done : CompressionStatus::NoCow;
    }

    IgnoreLeaseBreakSignal();
    const WriteLease lease(fd.get());
    if (!lease.Held())
        return errno == EAGAIN || errno == EBUSY ? CompressionStatus::InUse : StatusOfErrno(errno);

    if (!decompress) {
        if (!SetBtrfsCompressionProperty(fd.get(), "zstd"))
            return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno);
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0)
            return CompressionStatus::Failed;
        // Piece by piece, so that someone who wants the file waits for one
        // piece at most: then we give way.
        for (std::uint64_t start = 0;; start += kDefragPiece) {
            if (!lease.Unbroken()) {
                ::fsync(fd.get());
                return CompressionStatus::InUse;
            }
            const bool lastPiece = start + kDefragPiece >= static_cast<std::uint64_t>(now.st_size);
            btrfs_ioctl_defrag_range_args args{};
            args.start = start;
            args.len = lastPiece ? UINT64_MAX : kDefragPiece; // the last piece takes whatever lies beyond
            args.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
            args.compress_type = kDefragZstd;
            if (::ioctl(fd.get(), BTRFS_IOC_DEFRAG_RANGE, &args) < 0)
                return CompressionStatus::Failed;
            if (lastPiece)
                break;
        }
        return ::fsync(fd.get()) == 0 ? CompressionStatus::Done : CompressionStatus::Failed;
    }

    if (!SetBtrfsCompressionProperty(fd.get(), "none"))
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return CompressionStatus::Failed;
    const bool rewritten = RewriteCompressedExtents(fd.get(), before.st_size, lease);
    // The contents did not change, so neither does the modification time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::futimens(fd.get(), times);
    const bool synced = ::fsync(fd.get()) == 0;
    if (!rewritten)
        return lease.Unbroken() ? CompressionStatus::Failed : CompressionStatus::InUse;
    return synced ? CompressionStatus::Done : CompressionStatus::Failed;
}

CompressionStatus SwitchNtfs3g(int fd, bool isDir, bool decompress)
{
    const auto attrib = ReadNtfsAttrib(fd);
    if (!attrib)
        return CompressionStatus::Failed;
    if (!isDir && (*attrib & kNtfsReadOnly))
        return CompressionStatus::ReadOnly;
    const bool want = !decompress;
    if (((*attrib & kNtfsCompressed) != 0) == want)
        return CompressionStatus::Done;
    if (!WriteNtfsAttrib(fd, *attrib ^ kNtfsCompressed))
        return StatusOfErrno(errno);
    // ntfs-3g takes the bit for folders only and ignores it on files without
    // an error: believe what it reports afterwards.
    const auto now = ReadNtfsAttrib(fd);
    if (now && ((*now & kNtfsCompressed) != 0) == want)
        return CompressionStatus::Done;
    return CompressionStatus::Unsupported;
}

} // namespace

CompressionStatus SetEntryCompression(const std::string& path, bool decompress)
{
    if (path.empty())
        return CompressionStatus::NotFound;
    const std::string name = StripTrailingSlashes(path);
    const UniqueFd pathFd(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pathFd)
        return StatusOfErrno(errno);
    struct stat st {};
    if (::fstat(pathFd.get(), &st) != 0)
        return CompressionStatus::NotFound;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode))
        return CompressionStatus::NotRegular;

    struct statfs sf {};
    if (::fstatfs(pathFd.get(), &sf) != 0)
        return CompressionStatus::Failed;
    if (sf.f_flags & ST_RDONLY)
        return CompressionStatus::ReadOnlyMount;
    // Root may write anything; a file without any write permission bit is the
    // owner's way of saying "read-only" and is respected here, as is the
    // immutable flag further on.
    if (!isDir && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return CompressionStatus::ReadOnly;

    // A plain read-only descriptor for looking: opening a regular file for
    // reading has no side effects, and O_NONBLOCK keeps a lease from holding us.
    UniqueFd fd = Reopen(pathFd.get(), name, st, O_RDONLY | O_NONBLOCK | (isDir ? O_DIRECTORY : 0));
    if (!fd)
        return StatusOfErrno(errno);
    switch (TargetOf(sf, fd.get())) {
    case Target::Btrfs:
        if (isDir)
            return SwitchBtrfsFolder(fd.get(), decompress);
        fd.reset(); // a reader of our own would stand in the way of the write lease
        return SwitchBtrfsFile(pathFd.get(), name, st, decompress);
    case Target::Ntfs3g: return SwitchNtfs3g(fd.get(), isDir, decompress);
    case Target::Unsupported: break;
    }
    return CompressionStatus::Unsupported;
}

const char* CompressionStatusName(CompressionStatus status) noexcept
{
    switch (status) {
    case CompressionStatus::Done: return "done";
    case CompressionStatus::NotFound: return "not found";
    case CompressionStatus::NotRegular: return "not a regular file or folder";
    case CompressionStatus::Unsupported: return "unsupported";
    case CompressionStatus::ReadOnlyMount: return "read-only mount";
    case CompressionStatus::ReadOnly: return "read-only";
    case CompressionStatus::InUse: return "in use";
    case CompressionStatus::NoCow: return "no copy-on-write";
    case CompressionStatus::Failed: return "failed";
    }
    return "?";
}

} // namespace densora::platform
