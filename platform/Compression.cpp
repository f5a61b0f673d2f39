#include "platform/Compression.h"

#include "platform/ExtentMoves.h"
#include "platform/FileSystem.h"
#include "platform/NtfsRewrite.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "platform/VolumeSpace.h"
#include "platform/XdgBase.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace densora::platform {

namespace {

// The kernel's number for zstd in the defragment request (its own enum, not
// the encoded-I/O numbering of the public header).
constexpr std::uint32_t kDefragZstd = 3;
constexpr std::size_t kRewriteChunk = 1 << 20;
constexpr std::uint64_t kDefragPiece = 16 << 20;
constexpr std::uint32_t kFiemapExtents = 64;
// btrfs dedupes at most this much per request.
constexpr off_t kDedupeChunk = 16 << 20;
// How often ranges the defragment passed over are asked for again.
constexpr int kRewriteRetries = 2;

enum class Target { Btrfs, Ntfs3g, Unsupported };

// Opens what an O_PATH descriptor names, for real I/O, without a second look-up
// of the name (so a name swapped in between cannot be opened instead).
UniqueFd Reopen(int pathFd, int dirFd, const char* name, const struct stat& expected, int flags)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pathFd);
    int fd = ::open(proc, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: open by name without following and make sure it is the same entry.
        fd = ::openat(dirFd, name, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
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


// What FIEMAP says about the data a switch would rewrite.
struct ExtentPlan {
    std::vector<std::pair<off_t, off_t>> encoded; // [begin, end) stored compressed, within the file's size
    std::uint64_t encodedBytes = 0;
    bool sharedPlain = false;   // shared data that compressing would rewrite (and so unshare)
    bool sharedEncoded = false; // shared data that decompressing would rewrite
};

bool MapExtents(int fd, off_t size, ExtentPlan& plan)
{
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
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return false;
        if (map->fm_mapped_extents == 0)
            break;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            const std::uint64_t end = e.fe_logical + e.fe_length;
            const bool encoded = e.fe_flags & FIEMAP_EXTENT_ENCODED;
            const bool shared = e.fe_flags & FIEMAP_EXTENT_SHARED;
            if (encoded) {
                const auto from = static_cast<off_t>(std::max<std::uint64_t>(e.fe_logical, pos));
                const auto to = static_cast<off_t>(std::min<std::uint64_t>(end, static_cast<std::uint64_t>(size)));
                if (from < to) {
                    if (!plan.encoded.empty() && plan.encoded.back().second == from)
                        plan.encoded.back().second = to;
                    else
                        plan.encoded.emplace_back(from, to);
                    plan.encodedBytes += static_cast<std::uint64_t>(to - from);
                }
                plan.sharedEncoded = plan.sharedEncoded || shared;
            } else {
                plan.sharedPlain = plan.sharedPlain || shared;
            }
            pos = std::max<std::uint64_t>(pos, end);
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last)
            break;
    }
    return true;
}

bool SameTimes(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec;
}

bool PutTimesBack(int fd, const struct stat& before)
{
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::futimens(fd, times) == 0;
}

bool CopyRange(int from, int to, off_t begin, off_t end, std::vector<char>& buffer)
{
    for (off_t pos = begin; pos < end;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - pos, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(from, buffer.data(), want, pos);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break; // end of file
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done), pos + done);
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

// The btrfs.compression property as it is, to put back after a failure.
std::string CompressionProperty(int fd)
{
    char value[32] = {};
    const ssize_t n = ::fgetxattr(fd, "btrfs.compression", value, sizeof value - 1);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// Writes the compressed ranges out uncompressed. The new data goes into an
// unnamed file of the same folder first and is then swapped in by
// FIDEDUPERANGE: the kernel swaps a range only when both hold the same bytes,
// and a dedupe changes neither the file's contents nor its times. So the
// original is whole and keeps its times at every moment, and a process killed
// half way leaves nothing but a partly decompressed file behind. Where dedupe
// is not to be had (inline data), the range is written in place and the times
// are put back at once.
class BtrfsDecompressor final {
public:
    BtrfsDecompressor(int fd, int dirFd, const struct stat& before, const WriteLease& lease)
        : fd_(fd), before_(before), lease_(lease), buffer_(kRewriteChunk)
    {
        temp_ = UniqueFd(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (temp_ && (!SetBtrfsCompressionProperty(temp_.get(), "none") || ::ftruncate(temp_.get(), before.st_size) != 0))
            temp_.reset();
    }

    // False with errno set; what was done so far is listed in Done().
    bool Run(const std::vector<std::pair<off_t, off_t>>& ranges)
    {
        for (const auto& [begin, end] : ranges) {
            for (off_t pos = begin; pos < end; pos += kDedupeChunk) {
                if (!lease_.Unbroken()) {
                    errno = EBUSY;
                    return false;
                }
                const off_t stop = std::min(end, pos + kDedupeChunk);
                if (!Swap(pos, stop))
                    return false;
                if (!done_.empty() && done_.back().second == pos)
                    done_.back().second = stop;
                else
                    done_.emplace_back(pos, stop);
            }
        }
        return true;
    }

    [[nodiscard]] const std::vector<std::pair<off_t, off_t>>& Done() const noexcept { return done_; }
    void DropTemporary() noexcept { temp_.reset(); }

private:
    bool Swap(off_t begin, off_t end)
    {
        if (temp_) {
            if (!CopyRange(fd_, temp_.get(), begin, end, buffer_))
                return false;
            alignas(file_dedupe_range) unsigned char storage[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)] = {};
            auto* args = reinterpret_cast<file_dedupe_range*>(storage);
            args->src_offset = static_cast<std::uint64_t>(begin);
            args->src_length = static_cast<std::uint64_t>(end - begin);
            args->dest_count = 1;
            args->info[0].dest_fd = fd_;
            args->info[0].dest_offset = static_cast<std::uint64_t>(begin);
            if (::ioctl(temp_.get(), FIDEDUPERANGE, args) == 0) {
                if (args->info[0].status == FILE_DEDUPE_RANGE_DIFFERS) {
                    errno = EBUSY; // changed under us
                    return false;
                }
                if (args->info[0].status < 0) {
                    errno = -args->info[0].status;
                    if (errno != EINVAL && errno != EOPNOTSUPP)
                        return false;
                } else if (args->info[0].bytes_deduped == static_cast<std::uint64_t>(end - begin)) {
                    // The copy's extent now belongs to the original alone.
                    if (punch_ && ::fallocate(temp_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, begin,
                                              end - begin) != 0)
                        punch_ = false; // the copy's blocks come back when it is closed
                    return true;
                } else {
                    errno = EIO;
                    return false;
                }
            } else if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOTTY) {
                return false;
            }
        }
        // In place: the write moves the times, which go back before anything else happens.
        const bool written = CopyRange(fd_, fd_, begin, end, buffer_);
        const int err = errno;
        if (!PutTimesBack(fd_, before_))
            return false;
        errno = err;
        return written;
    }

    int fd_;
    const struct stat& before_;
    const WriteLease& lease_;
    UniqueFd temp_;
    std::vector<char> buffer_;
    std::vector<std::pair<off_t, off_t>> done_;
    bool punch_ = true;
};

bool DefragCompress(int fd, off_t begin, off_t end)
{
    btrfs_ioctl_defrag_range_args args{};
    args.start = static_cast<std::uint64_t>(begin);
    args.len = static_cast<std::uint64_t>(end - begin);
    args.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
    args.compress_type = kDefragZstd;
    return ::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args) >= 0;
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

CompressionStatus CompressBtrfsFile(int fd, const WriteLease& lease, const CompressionOptions& options)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return CompressionStatus::Failed;
    if (!options.includeShared) {
        ExtentPlan plan;
        if (!MapExtents(fd, now.st_size, plan))
            return StatusOfErrno(errno);
        if (plan.sharedPlain)
            return CompressionStatus::Shared;
    }
    // Where the data lies now, to see afterwards that it was really rewritten.
    std::vector<DataExtent> before;
    if (!ReadDataExtents(fd, before))
        return StatusOfErrno(errno);
    if (!SetBtrfsCompressionProperty(fd, "zstd"))
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno);
    // Piece by piece, so that someone who wants the file waits for one
    // piece at most: then we give way.
    for (std::uint64_t start = 0;; start += kDefragPiece) {
        if (!lease.Unbroken()) {
            return ::fsync(fd) == 0 ? CompressionStatus::InUse : CompressionStatus::Failed;
        }
        const bool lastPiece = start + kDefragPiece >= static_cast<std::uint64_t>(now.st_size);
        btrfs_ioctl_defrag_range_args args{};
        args.start = start;
        args.len = lastPiece ? UINT64_MAX : kDefragPiece; // the last piece takes whatever lies beyond
        args.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
        args.compress_type = kDefragZstd;
        if (::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args) < 0)
            return errno == ENOSPC ? CompressionStatus::NoSpace : CompressionStatus::Failed;
        if (lastPiece)
            break;
    }
    // The defragment may have passed over ranges and still said yes: what
    // kept its place is rewritten again, and what keeps it after that is
    // reported, never counted as done.
    // The pages it passed over are, as far as can be seen, ones it found busy:
    // they are written out and dropped from the cache first, so that the
    // defragment reads them afresh (dropping clean pages loses nothing).
    const auto again = [&](std::uint64_t begin, std::uint64_t end) {
        if (!lease.Unbroken()) {
            errno = EAGAIN;
            return false;
        }
        const auto from = static_cast<off_t>(begin);
        const auto length = static_cast<off_t>(end - begin);
        if (::sync_file_range(fd, from, length,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return false;
        if (const int err = ::posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED); err != 0) {
            errno = err;
            return false;
        }
        return DefragCompress(fd, from, from + length);
    };
    const RewriteCheck check =
        CheckRewritten(fd, static_cast<std::uint64_t>(now.st_size), before, again, kRewriteRetries);
    switch (check.outcome) {
    case RewriteCheck::Outcome::Moved: return CompressionStatus::Done;
    case RewriteCheck::Outcome::Stayed: return CompressionStatus::NotRewritten;
    case RewriteCheck::Outcome::Stopped: break;
    }
    if (!lease.Unbroken())
        return ::fsync(fd) == 0 ? CompressionStatus::InUse : CompressionStatus::Failed;
    return check.error == ENOSPC ? CompressionStatus::NoSpace : CompressionStatus::Failed;
}

CompressionStatus DecompressBtrfsFile(int fd, int dirFd, const WriteLease& lease, const CompressionOptions& options)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return CompressionStatus::Failed;
    ExtentPlan plan;
    if (!MapExtents(fd, before.st_size, plan))
        return StatusOfErrno(errno);
    if (plan.sharedEncoded && !options.includeShared)
        return CompressionStatus::Shared;
    // The data comes out at full size: check first that the volume holds it
    // (counting the whole compressed ranges is an upper bound of the growth).
    if (plan.encodedBytes > 0) {
        const auto free = FreeDataBytes(fd);
        if (free && !GrowthFits(plan.encodedBytes, *free))
            return CompressionStatus::NoSpace;
    }
    const std::string property = CompressionProperty(fd);
    if (!SetBtrfsCompressionProperty(fd, "none"))
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno);
    if (plan.encoded.empty())
        return ::fsync(fd) == 0 ? CompressionStatus::Done : CompressionStatus::Failed;

    BtrfsDecompressor decompressor(fd, dirFd, before, lease);
    if (decompressor.Run(plan.encoded)) {
        struct stat after {};
        const bool timesKept = ::fstat(fd, &after) == 0 && (SameTimes(after, before) || PutTimesBack(fd, before));
        return timesKept && ::fsync(fd) == 0 ? CompressionStatus::Done : CompressionStatus::Failed;
    }
    const int err = errno;
    const bool gaveWay = !lease.Unbroken();
    // Put back what was rewritten, so the volume ends with at least the
    // space it had, and the setting that the file had.
    decompressor.DropTemporary();
    bool restored = true;
    for (const auto& [begin, end] : decompressor.Done())
        restored = DefragCompress(fd, begin, end) && restored;
    if (!property.empty())
        restored = SetBtrfsCompressionProperty(fd, property.c_str()) && restored;
    restored = PutTimesBack(fd, before) && restored;
    restored = ::fsync(fd) == 0 && restored;
    if (!restored)
        return CompressionStatus::Failed;
    if (err == ENOSPC || err == EDQUOT)
        return CompressionStatus::NoSpace;
    return gaveWay ? CompressionStatus::InUse : CompressionStatus::Failed;
}

CompressionStatus SwitchBtrfsFile(int pathFd, int dirFd, const char* name, const struct stat& st,
                                  const CompressionOptions& options)
{
    UniqueFd fd = Reopen(pathFd, dirFd, name, st, O_RDWR | O_NONBLOCK | O_NOATIME);
    if (!fd && errno == EPERM)
        fd = Reopen(pathFd, dirFd, name, st, O_RDWR | O_NONBLOCK); // O_NOATIME is for the owner only
    if (!fd)
        return StatusOfErrno(errno);
    // O_NONBLOCK only kept the open from waiting on someone else's lease.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return CompressionStatus::Failed;

    unsigned flags = 0;
    if (ReadInodeFlags(fd.get(), flags)) {
        if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
            return CompressionStatus::ReadOnly;
        if (flags & FS_NOCOW_FL)
            return options.decompress ? CompressionStatus::Done : CompressionStatus::NoCow;
    }

    IgnoreLeaseBreakSignal();
    const WriteLease lease(fd.get());
    if (!lease.Held())
        return errno == EAGAIN || errno == EBUSY ? CompressionStatus::InUse : StatusOfErrno(errno);
    return options.decompress ? DecompressBtrfsFile(fd.get(), dirFd, lease, options)
                              : CompressBtrfsFile(fd.get(), lease, options);
}

CompressionStatus SwitchNtfs3g(UniqueFd& file, int dirFd, const char* name, const struct stat& st,
                               const CompressionOptions& options)
{
    const int fd = file.get();
    const bool decompress = options.decompress;
    const auto attrib = ReadNtfsAttrib(fd);
    if (!attrib)
        return CompressionStatus::Failed;
    if (!S_ISDIR(st.st_mode) && (*attrib & kNtfsReadOnly))
        return CompressionStatus::ReadOnly;
    const bool want = !decompress;
    if (S_ISDIR(st.st_mode)) {
        // What killed rewrites left in it goes first, whatever walk comes by.
        const StagingSweep swept = SweepStagingFolders(fd);
        if (options.stagingSweep)
            options.stagingSweep->Add(swept);
        else if (swept.failed > 0)
            std::fprintf(stderr, "densora: %s\n", swept.Note().c_str());
    }
    if (((*attrib & kNtfsCompressed) != 0) == want)
        return CompressionStatus::Done;
    if (!S_ISDIR(st.st_mode)) {
        IgnoreLeaseBreakSignal(); // the rewrite holds a lease too
        return RewriteNtfsFile(std::move(file), dirFd, name, st, *attrib, options);
    }
    if (!WriteNtfsAttrib(fd, *attrib ^ kNtfsCompressed))
        return StatusOfErrno(errno);
    const auto now = ReadNtfsAttrib(fd);
    if (now && ((*now & kNtfsCompressed) != 0) == want)
        return CompressionStatus::Done;
    return CompressionStatus::Unsupported;
}

} // namespace

CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options)
{
    if (!name || !*name)
        return CompressionStatus::NotFound;
    const UniqueFd pathFd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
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
    UniqueFd fd = Reopen(pathFd.get(), dirFd, name, st, O_RDONLY | O_NONBLOCK | (isDir ? O_DIRECTORY : 0));
    if (!fd)
        return StatusOfErrno(errno);
    switch (TargetOf(sf, fd.get())) {
    case Target::Btrfs:
        if (isDir)
            return SwitchBtrfsFolder(fd.get(), options.decompress);
        fd.reset(); // a reader of our own would stand in the way of the write lease
        return SwitchBtrfsFile(pathFd.get(), dirFd, name, st, options);
    case Target::Ntfs3g: return SwitchNtfs3g(fd, dirFd, name, st, options);
    case Target::Unsupported: break;
    }
    return CompressionStatus::Unsupported;
}

CompressionStatus SetEntryCompression(const std::string& path, const CompressionOptions& options)
{
    if (path.empty())
        return CompressionStatus::NotFound;
    const std::string entry = StripTrailingSlashes(path);
    const std::size_t slash = entry.rfind('/');
    if (slash == std::string::npos)
        return SetEntryCompressionAt(AT_FDCWD, entry.c_str(), options);
    if (slash + 1 == entry.size()) // the root itself
        return SetEntryCompressionAt(AT_FDCWD, entry.c_str(), options);
    // The folder above may be named through links the user chose; the entry
    // itself never is.
    const std::string parent = slash == 0 ? std::string("/") : entry.substr(0, slash);
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return StatusOfErrno(errno);
    return SetEntryCompressionAt(dir.get(), entry.c_str() + slash + 1, options);
}

CompressionStatus SetEntryCompression(const std::string& path, bool decompress)
{
    CompressionOptions options;
    options.decompress = decompress;
    return SetEntryCompression(path, options);
}

// The one table of what each status is called, in a sentence for the user;
// the compiler checks that no status is left out.
const char* CompressionStatusReason(CompressionStatus status) noexcept
{
    switch (status) {
    case CompressionStatus::Done: return "done";
    case CompressionStatus::NotFound: return "no such file or folder";
    case CompressionStatus::NotRegular: return "not a regular file or folder";
    case CompressionStatus::Unsupported: return "the file system has no file based compression";
    case CompressionStatus::ReadOnlyMount: return "the file system is mounted read-only";
    case CompressionStatus::ReadOnly: return "the file is read-only or access is denied";
    case CompressionStatus::InUse: return "the file is in use";
    case CompressionStatus::NoCow: return "the file is stored without copy-on-write (nodatacow)";
    case CompressionStatus::Failed: return "the file system refused the change";
    case CompressionStatus::Shared: return "shared with a snapshot or another file";
    case CompressionStatus::NoSpace: return "not enough free space on the volume for the data uncompressed";
    case CompressionStatus::HardLinks: return "the file has more than one hard link";
    case CompressionStatus::Streams: return "the file has alternate data streams";
    case CompressionStatus::ReparsePoint: return "the file is a reparse point";
    case CompressionStatus::NotRewritten: return "part of the file could not be rewritten";
    case CompressionStatus::AlreadyCompressed: return "already compressed with the asked algorithm";
    case CompressionStatus::Changed: return "changed while being compressed";
    case CompressionStatus::PermissionsNotCarried: return "the file's permissions could not be carried over";
    case CompressionStatus::StreamsHidden: return "the mount does not show whether the file has alternate data streams";
    }
    return "unknown failure";
}

} // namespace densora::platform
