#include "platform/Compression.h"

#include "platform/BtrfsExtents.h"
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
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace densora::platform {

namespace {

// The kernel's numbers for the algorithms in the defragment request and in
// its file extent items (its own enum, not the encoded-I/O numbering of the
// public header).
constexpr std::uint8_t kKernelZlib = 1;
constexpr std::uint8_t kKernelLzo = 2;
constexpr std::uint8_t kKernelZstd = 3;
constexpr std::size_t kRewriteChunk = 1 << 20;
constexpr std::uint64_t kDefragPiece = 16 << 20;
constexpr std::uint32_t kFiemapExtents = 64;
// btrfs dedupes at most this much per request.
constexpr off_t kDedupeChunk = 16 << 20;
// How often ranges the defragment passed over are asked for again.
constexpr int kRewriteRetries = 2;

enum class Target {
    Btrfs,
    Ntfs3g,
    Unsupported
};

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

// The one mapping of an errno to what the user is told. st (when known)
// tells a refusal of the user's own entry from one of another user's.
CompressionStatus StatusOfErrno(int err, const struct stat* st = nullptr, bool compressing = false)
{
    switch (err) {
    case EPERM:
    case EACCES:
        return st && st->st_uid != ::geteuid() ? CompressionStatus::NotOwner : CompressionStatus::PermissionDenied;
    case EROFS:
        return CompressionStatus::ReadOnlyMount;
    case ETXTBSY:
    case EAGAIN:
    case EBUSY:
        return CompressionStatus::InUse;
    case ENOENT:
    case ENOTDIR:
        return CompressionStatus::NotFound;
    case EMFILE:
    case ENFILE:
        return CompressionStatus::TooManyOpenFiles;
    case EDQUOT:
        return CompressionStatus::QuotaExceeded;
    case ENOSPC:
        return compressing ? CompressionStatus::VolumeFull : CompressionStatus::NoSpace;
    default:
        return CompressionStatus::Failed;
    }
}

bool WantOfSpace(CompressionStatus status) noexcept
{
    return status == CompressionStatus::VolumeFull || status == CompressionStatus::NoSpace ||
           status == CompressionStatus::QuotaExceeded;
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
    // [0, inlineEnd) is inline data (kept in the metadata, where no dedupe
    // reaches): the one part a decompress rewrites in place.
    off_t inlineEnd = 0;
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
                    if (e.fe_flags & FIEMAP_EXTENT_DATA_INLINE)
                        plan.inlineEnd = std::max(plan.inlineEnd, to);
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
// is not to be had (inline data, which lives in the metadata), the range is
// written in place and the times are put back at once: a few bytes, the one
// moment a kill could leave the times moved. Anything else is never written
// in place: without the unnamed file (a folder the user may not create a file
// in) the file is refused, not rewritten without a way back to its times.
class BtrfsDecompressor final {
public:
    BtrfsDecompressor(int fd, int dirFd, const struct stat& before, const WriteLease& lease, off_t inlineEnd)
        : fd_(fd), before_(before), lease_(lease), buffer_(kRewriteChunk), inlineEnd_(inlineEnd)
    {
        temp_ = UniqueFd(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        tempError_ = temp_ ? 0 : errno;
        // In a folder without copy-on-write the copy inherits that, and btrfs
        // swaps data only between files alike in it: it is cleared while the
        // copy is still empty (the file itself has copy-on-write, or it would
        // not be compressed).
        unsigned flags = 0;
        if (temp_ && ReadInodeFlags(temp_.get(), flags) && (flags & FS_NOCOW_FL)) {
            int cleared = static_cast<int>(flags & ~static_cast<unsigned>(FS_NOCOW_FL));
            if (::ioctl(temp_.get(), FS_IOC_SETFLAGS, &cleared) != 0) {
                tempError_ = errno;
                temp_.reset();
            }
        }
        if (temp_ &&
            (!SetBtrfsCompressionProperty(temp_.get(), "none") || ::ftruncate(temp_.get(), before.st_size) != 0)) {
            tempError_ = errno;
            temp_.reset();
        }
    }

    // Why the unnamed file could not be made (0: it was).
    [[nodiscard]] int TemporaryError() const noexcept { return tempError_; }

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
            alignas(file_dedupe_range) unsigned char
                storage[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)] = {};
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
                    if (punch_ &&
                        ::fallocate(temp_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, begin, end - begin) != 0)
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
        if (end > inlineEnd_) {
            errno = temp_ ? EOPNOTSUPP : tempError_;
            return false;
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
    off_t inlineEnd_ = 0;
    int tempError_ = 0;
};

std::uint8_t KernelAlgorithm(CompressionAlgorithm a) noexcept
{
    switch (a) {
    case CompressionAlgorithm::Zlib:
        return kKernelZlib;
    case CompressionAlgorithm::Lzo:
        return kKernelLzo;
    case CompressionAlgorithm::Default:
    case CompressionAlgorithm::Zstd:
        break;
    }
    return kKernelZstd;
}

// The property's value: the algorithm, with the level where one was asked.
std::string PropertyValue(const ResolvedCompression& c)
{
    std::string value = CompressionAlgorithmName(c.algorithm);
    if (c.level != 0) {
        value += ':';
        value += std::to_string(c.level);
    }
    return value;
}

// Data stored without copy-on-write is never compressed, and btrfs takes no
// compression property for it at all: asked to decompress, such an entry is
// already what is asked.
bool IsNoCow(int fd)
{
    unsigned flags = 0;
    return ReadInodeFlags(fd, flags) && (flags & FS_NOCOW_FL);
}

// The property goes back to what it was: removed when there was none.
bool RestoreProperty(int fd, const std::string& property)
{
    if (!property.empty())
        return SetBtrfsCompressionProperty(fd, property.c_str());
    return ::fremovexattr(fd, "btrfs.compression") == 0 || errno == ENODATA;
}

// Whether the subvolume that holds fd is read-only (a snapshot made so):
// the mount may well be writable.
bool InReadOnlySubvolume(int fd)
{
    std::uint64_t flags = 0;
    return ::ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY);
}

} // namespace

int DefragRangeIoctl(int fd, DefragRangeArgs& args) noexcept
{
    return ::ioctl(fd, _IOW(BTRFS_IOCTL_MAGIC, 16, DefragRangeArgs), &args);
}

// What the run knows and has done so far. Files may be started on several
// threads at once: what they share is guarded by m.
struct SwitchRun::Impl {
    CompressionOptions options;
    DefragRangeFn defrag;
    std::mutex m;
    std::vector<std::string> notes;
    // By device: the file system's compress= option.
    std::map<dev_t, MountCompression> mounts;
    // Whether the kernel takes a level in the defragment request: unknown
    // until the first request with one; that one is made alone (probe).
    enum class Levels {
        Unknown,
        Taken,
        Refused
    };
    std::atomic<Levels> levels{Levels::Unknown};
    std::mutex probe;
    // Folders this run compressed, by (device, inode): their setting before.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> folders;
    // The folder of the last file started, kept open while files of it are
    // pending, so that a refusal for want of space can still undo its setting.
    std::shared_ptr<UniqueFd> lastFolder;
    std::pair<std::uint64_t, std::uint64_t> lastFolderKey{};
    std::shared_ptr<UniqueFd> lastDir;
    std::pair<std::uint64_t, std::uint64_t> lastDirKey{};

    void Note(std::string text)
    {
        const std::lock_guard lock(m);
        if (std::find(notes.begin(), notes.end(), text) == notes.end())
            notes.push_back(std::move(text));
    }

    // btrfs keeps its compress= option per file system, not per mount, so
    // the device of the entry (one per subvolume) is key enough.
    MountCompression MountOf(int fd, dev_t dev)
    {
        {
            const std::lock_guard lock(m);
            const auto found = mounts.find(dev);
            if (found != mounts.end())
                return found->second;
        }
        const MountCompression mount = ParseBtrfsMountOptions(SuperOptionsOf(fd).value_or(std::string()));
        const std::lock_guard lock(m);
        mounts.emplace(dev, mount);
        return mount;
    }

    ResolvedCompression Resolve(int fd, dev_t dev)
    {
        return ResolveCompression(options.algorithm, options.level, MountOf(fd, dev));
    }

    // Sets the property for a compress; a kernel that does not take a level
    // in it gets the algorithm alone (and the user is told once).
    bool SetCompressProperty(int fd, const ResolvedCompression& c)
    {
        if (SetBtrfsCompressionProperty(fd, PropertyValue(c).c_str()))
            return true;
        if (errno != EINVAL || c.level == 0 || IsNoCow(fd))
            return false;
        if (!SetBtrfsCompressionProperty(fd, CompressionAlgorithmName(c.algorithm)))
            return false;
        NoteNoLevel(c);
        return true;
    }

    void NoteNoLevel(const ResolvedCompression& c)
    {
        const char* name = CompressionAlgorithmName(c.algorithm);
        Note(std::string("this kernel cannot choose a level: used ") + name + "'s default");
    }

    // One compressing defragment of [start, start + len) (len UINT64_MAX:
    // to the end). A kernel that refuses the level flag compresses at the
    // algorithm's default from then on.
    bool Defrag(int fd, std::uint64_t start, std::uint64_t len, const ResolvedCompression& c)
    {
        if (c.level != 0 && levels.load() == Levels::Unknown) {
            const std::lock_guard lock(probe);
            if (levels.load() == Levels::Unknown)
                return DefragOnce(fd, start, len, c, true);
        }
        return DefragOnce(fd, start, len, c, c.level != 0 && levels.load() == Levels::Taken);
    }

    bool DefragOnce(int fd, std::uint64_t start, std::uint64_t len, const ResolvedCompression& c, bool level)
    {
        DefragRangeArgs args;
        args.start = start;
        args.len = len;
        args.flags = kDefragCompress | kDefragStartIo;
        if (level) {
            args.flags |= kDefragCompressLevel;
            args.compress.type = KernelAlgorithm(c.algorithm);
            args.compress.level = static_cast<std::int8_t>(c.level);
        } else {
            args.compressType = KernelAlgorithm(c.algorithm);
        }
        if (defrag(fd, args) >= 0) {
            if (level)
                levels.store(Levels::Taken);
            return true;
        }
        if (!level || (errno != EINVAL && errno != EOPNOTSUPP))
            return false;
        levels.store(Levels::Refused);
        NoteNoLevel(c);
        return DefragOnce(fd, start, len, c, false);
    }

    // The open folder of the file being started, when this run compressed it.
    std::shared_ptr<UniqueFd> FolderOf(int dirFd)
    {
        const std::lock_guard lock(m);
        if (folders.empty())
            return nullptr;
        struct stat st {};
        if (::fstat(dirFd, &st) != 0)
            return nullptr;
        const std::pair<std::uint64_t, std::uint64_t> key{st.st_dev, st.st_ino};
        if (folders.find(key) == folders.end())
            return nullptr;
        if (lastFolder && lastFolderKey == key)
            return lastFolder;
        auto fd = std::make_shared<UniqueFd>(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!*fd)
            return nullptr;
        lastFolder = fd;
        lastFolderKey = key;
        return fd;
    }

    // A descriptor of its own on the folder dirFd (the caller may close
    // dirFd once the entry is handed on), shared by the files of one folder.
    std::shared_ptr<UniqueFd> DirOf(int dirFd)
    {
        struct stat st {};
        if (::fstat(dirFd, &st) != 0)
            return nullptr;
        const std::pair<std::uint64_t, std::uint64_t> key{st.st_dev, st.st_ino};
        const std::lock_guard lock(m);
        if (lastDir && lastDirKey == key)
            return lastDir;
        auto fd = std::make_shared<UniqueFd>(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!*fd)
            return nullptr;
        lastDir = fd;
        lastDirKey = key;
        return fd;
    }

    // A file of the folder was refused for want of space: the folder's
    // compress is undone.
    void UndoFolder(int folderFd)
    {
        struct stat st {};
        if (folderFd < 0 || ::fstat(folderFd, &st) != 0)
            return;
        std::string before;
        {
            const std::lock_guard lock(m);
            const auto found = folders.find({st.st_dev, st.st_ino});
            if (found == folders.end())
                return;
            before = std::move(found->second);
            folders.erase(found);
        }
        if (RestoreProperty(folderFd, before))
            Note("out of space: folders whose files could not be compressed keep their old setting");
        else
            Note(std::string("out of space: the setting of a folder could not be put back: ") + std::strerror(errno));
    }

    CompressionStatus SwitchFolder(int fd, const struct stat& st);
    CompressionStatus StartFile(int pathFd, int dirFd, const char* name, const struct stat& st,
                                std::shared_ptr<UniqueFd> folder, PendingFile& pending);
    // fd and lease stay with the caller unless handed on to pending: the
    // lease must be given up while its descriptor is still open (once
    // closed, the number may already be another thread's file).
    CompressionStatus StartCompress(UniqueFd& fd, std::unique_ptr<WriteLease>& lease, const struct stat& st,
                                    std::shared_ptr<UniqueFd> folder, PendingFile& pending);
    CompressionStatus StartDecompress(UniqueFd& fd, std::unique_ptr<WriteLease>& lease, const struct stat& st,
                                      int dirFd, PendingFile& pending);
};

class SwitchRun::Pending {
public:
    UniqueFd fd;
    std::unique_ptr<WriteLease> lease; // released before the descriptor closes
    struct stat st {};
    bool decompress = false;
    std::vector<DataExtent> before; // compress: where the data lay
    std::string property;           // compress: the file's property before
    ResolvedCompression compression;
    std::shared_ptr<UniqueFd> folder; // compress: its folder, when this run compressed that

    ~Pending() { lease.reset(); }
};

void SwitchRun::DropPending::operator()(Pending* p) const noexcept
{
    delete p;
}

SwitchRun::SwitchRun(const CompressionOptions& options) : d(std::make_unique<Impl>())
{
    d->options = options;
    d->defrag = options.defragRange ? options.defragRange : DefragRangeFn(&DefragRangeIoctl);
}

SwitchRun::~SwitchRun() = default;

const std::vector<std::string>& SwitchRun::Notes() const noexcept
{
    return d->notes;
}

void SwitchRun::Note(std::string text)
{
    d->Note(std::move(text));
}

bool SwitchRun::Decompressing() const noexcept
{
    return d->options.decompress;
}

bool SwitchRun::Forced() const noexcept
{
    return d->options.force;
}

int SwitchRun::FdOf(const Pending& pending) noexcept
{
    return pending.fd.get();
}

std::int64_t SwitchRun::BytesOf(const Pending& pending) noexcept
{
    return pending.st.st_size;
}

std::uint64_t SwitchRun::DeviceOf(const Pending& pending) noexcept
{
    return pending.st.st_dev;
}

CompressionStatus SwitchRun::Impl::SwitchFolder(int fd, const struct stat& st)
{
    if (options.decompress) {
        // "none" overrides a compress= mount option for everything made in
        // the folder later; where the mount does not compress, no property
        // says the same and leaves the folder to inherit.
        const MountCompression mount = MountOf(fd, st.st_dev);
        if (mount.force)
            return CompressionStatus::ForcedByMount;
        bool set = false;
        if (mount.algorithm != CompressionAlgorithm::Default)
            set = SetBtrfsCompressionProperty(fd, "none");
        else
            set = ::fremovexattr(fd, "btrfs.compression") == 0 || errno == ENODATA;
        if (set)
            return CompressionStatus::Done;
        if (errno != EINVAL)
            return StatusOfErrno(errno, &st);
        return IsNoCow(fd) ? CompressionStatus::Done : CompressionStatus::NoCow;
    }
    const ResolvedCompression c = Resolve(fd, st.st_dev);
    if (!ValidCompressionLevel(c.algorithm, c.level))
        return CompressionStatus::BadLevel;
    const std::string before = CompressionProperty(fd);
    if (!SetCompressProperty(fd, c))
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno, &st, true);
    const std::lock_guard lock(m);
    folders.emplace(std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino}, before);
    return CompressionStatus::Done;
}

CompressionStatus SwitchRun::Impl::StartFile(int pathFd, int dirFd, const char* name, const struct stat& st,
                                             std::shared_ptr<UniqueFd> folder, PendingFile& pending)
{
    UniqueFd fd = Reopen(pathFd, dirFd, name, st, O_RDWR | O_NONBLOCK | O_NOATIME);
    if (!fd && errno == EPERM)
        fd = Reopen(pathFd, dirFd, name, st, O_RDWR | O_NONBLOCK); // O_NOATIME is for the owner only
    if (!fd) {
        const int err = errno;
        // An immutable or append-only file refuses with a bare EPERM; a
        // read-only subvolume on a writable mount with EROFS.
        if (err == EPERM) {
            const UniqueFd look = Reopen(pathFd, dirFd, name, st, O_RDONLY | O_NONBLOCK);
            if (unsigned flags = 0;
                look && ReadInodeFlags(look.get(), flags) && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
                return CompressionStatus::ReadOnly;
        }
        return err == EROFS ? CompressionStatus::ReadOnlySnapshot : StatusOfErrno(err, &st);
    }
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
    auto lease = std::make_unique<WriteLease>(fd.get());
    if (!lease->Held())
        return errno == EAGAIN || errno == EBUSY ? CompressionStatus::InUse : StatusOfErrno(errno, &st);
    return options.decompress ? StartDecompress(fd, lease, st, dirFd, pending)
                              : StartCompress(fd, lease, st, std::move(folder), pending);
}

CompressionStatus SwitchRun::Impl::StartCompress(UniqueFd& fd, std::unique_ptr<WriteLease>& lease,
                                                 const struct stat& st, std::shared_ptr<UniqueFd> folder,
                                                 PendingFile& pending)
{
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0)
        return CompressionStatus::Failed;
    const ResolvedCompression c = Resolve(fd.get(), st.st_dev);
    if (!ValidCompressionLevel(c.algorithm, c.level))
        return CompressionStatus::BadLevel;
    // Where the data lies now, to see afterwards that it was really rewritten.
    std::vector<DataExtent> before;
    if (!ReadDataExtents(fd.get(), before))
        return StatusOfErrno(errno, &st, true);
    const auto encoded = [](const DataExtent& e) { return (e.flags & FIEMAP_EXTENT_ENCODED) != 0; };
    // Plain data shared with another file would be unshared by compressing it.
    if (!options.includeShared && std::any_of(before.begin(), before.end(), [&](const DataExtent& e) {
            return (e.flags & FIEMAP_EXTENT_SHARED) && !encoded(e) &&
                   e.logical < static_cast<std::uint64_t>(now.st_size);
        }))
        return CompressionStatus::Shared;
    // Any plain data at all: not compressed already, whatever the algorithm.
    if (!options.force && !before.empty() && std::all_of(before.begin(), before.end(), encoded)) {
        // Only the algorithm is stored with the data, never the level: data
        // all in the asked algorithm is left as it is.
        StoredCompression stored;
        const int err = ReadStoredCompression(fd.get(), stored);
        if (err == 0 && stored.Total() > 0 && stored.bytes[KernelAlgorithm(c.algorithm)] == stored.Total())
            return CompressionStatus::AlreadyCompressed;
        if (err != 0)
            Note("without the rights to read which algorithm compressed data uses, compressed files were "
                 "rewritten all the same");
    }
    std::string property = CompressionProperty(fd.get());
    if (property != PropertyValue(c) && !SetCompressProperty(fd.get(), c))
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno, &st, true);
    const auto refuse = [&](CompressionStatus status) {
        if (!RestoreProperty(fd.get(), property))
            return CompressionStatus::Failed;
        if (WantOfSpace(status) && folder)
            UndoFolder(folder->get());
        return status;
    };
    // Piece by piece, so that someone who wants the file waits for one
    // piece at most: then we give way.
    for (std::uint64_t start = 0;; start += kDefragPiece) {
        if (!lease->Unbroken())
            return refuse(CompressionStatus::InUse);
        const bool lastPiece = start + kDefragPiece >= static_cast<std::uint64_t>(now.st_size);
        // The last piece takes whatever lies beyond.
        if (!Defrag(fd.get(), start, lastPiece ? UINT64_MAX : kDefragPiece, c))
            return refuse(StatusOfErrno(errno, &st, true));
        if (lastPiece)
            break;
    }
    pending.reset(new Pending);
    pending->fd = std::move(fd);
    pending->lease = std::move(lease);
    pending->st = now;
    pending->before = std::move(before);
    pending->property = std::move(property);
    pending->compression = c;
    pending->folder = std::move(folder);
    return CompressionStatus::Done;
}

CompressionStatus SwitchRun::Impl::StartDecompress(UniqueFd& fd, std::unique_ptr<WriteLease>& lease,
                                                   const struct stat& st, int dirFd, PendingFile& pending)
{
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return CompressionStatus::Failed;
    ExtentPlan plan;
    if (!MapExtents(fd.get(), before.st_size, plan))
        return StatusOfErrno(errno, &st);
    if (plan.sharedEncoded && !options.includeShared)
        return CompressionStatus::Shared;
    // The data comes out at full size: check first that the volume holds it
    // (counting the whole compressed ranges is an upper bound of the growth).
    if (plan.encodedBytes > 0) {
        const auto free = FreeDataBytes(fd.get());
        if (free && !GrowthFits(plan.encodedBytes, *free))
            return CompressionStatus::NoSpace;
    }
    const std::string property = CompressionProperty(fd.get());
    // As for a folder: "none" only where the mount would compress the data
    // again on its next write.
    const MountCompression mount = MountOf(fd.get(), st.st_dev);
    // compress-force compresses every write, whatever the file's setting:
    // the data would come out compressed again.
    if (mount.force && plan.encodedBytes > 0)
        return CompressionStatus::ForcedByMount;
    const bool pin = mount.algorithm != CompressionAlgorithm::Default;
    const bool unset = pin ? SetBtrfsCompressionProperty(fd.get(), "none")
                           : ::fremovexattr(fd.get(), "btrfs.compression") == 0 || errno == ENODATA;
    if (!unset)
        return errno == EINVAL ? CompressionStatus::NoCow : StatusOfErrno(errno, &st);
    const auto hold = [&] {
        pending.reset(new Pending);
        pending->fd = std::move(fd);
        pending->lease = std::move(lease);
        pending->st = before;
        pending->decompress = true;
        return CompressionStatus::Done;
    };
    if (plan.encoded.empty())
        return hold();

    BtrfsDecompressor decompressor(fd.get(), dirFd, before, *lease, plan.inlineEnd);
    if (decompressor.TemporaryError() != 0 && plan.encoded.back().second > plan.inlineEnd) {
        // No way to rewrite the data and keep its times at every moment.
        const int err = decompressor.TemporaryError();
        if (!RestoreProperty(fd.get(), property))
            return CompressionStatus::Failed;
        return err == EACCES || err == EPERM ? CompressionStatus::FolderNotWritable : StatusOfErrno(err, &st);
    }
    if (decompressor.Run(plan.encoded)) {
        struct stat after {};
        const bool timesKept =
            ::fstat(fd.get(), &after) == 0 && (SameTimes(after, before) || PutTimesBack(fd.get(), before));
        return timesKept ? hold() : CompressionStatus::Failed;
    }
    const int err = errno;
    const bool gaveWay = !lease->Unbroken();
    // Put back what was rewritten, so the volume ends with at least the
    // space it had, and the setting that the file had.
    decompressor.DropTemporary();
    bool restored = true;
    const ResolvedCompression back = Resolve(fd.get(), st.st_dev);
    for (const auto& [begin, end] : decompressor.Done())
        restored = Defrag(fd.get(), static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end - begin), back) &&
                   restored;
    restored = RestoreProperty(fd.get(), property) && restored;
    restored = PutTimesBack(fd.get(), before) && restored;
    restored = ::fsync(fd.get()) == 0 && restored;
    if (!restored)
        return CompressionStatus::Failed;
    if (err == ENOSPC || err == EDQUOT)
        return StatusOfErrno(err, &st);
    if (gaveWay)
        return CompressionStatus::InUse;
    return err == EACCES || err == EPERM ? CompressionStatus::FolderNotWritable : CompressionStatus::Failed;
}

CompressionStatus SwitchRun::Finish(Pending& p, bool batched)
{
    if (p.decompress) {
        // The data was rewritten and its times kept when it was started: it
        // is done once it is on disk.
        if (!batched && ::fsync(p.fd.get()) != 0)
            return StatusOfErrno(errno, &p.st);
        return CompressionStatus::Done;
    }
    const int fd = p.fd.get();
    const auto size = static_cast<std::uint64_t>(p.st.st_size);
    // Data with no place of its own (inline, or none at all) has no place to
    // leave: the map of the file against itself lists what had one.
    if (UnmovedRanges(p.before, p.before, size).empty() && (batched || ::fsync(fd) == 0))
        return CompressionStatus::Done;
    const auto refuse = [&](CompressionStatus status) {
        if (!RestoreProperty(fd, p.property))
            return CompressionStatus::Failed;
        if (WantOfSpace(status) && p.folder)
            d->UndoFolder(p.folder->get());
        return status;
    };
    // The defragment may have passed over ranges and still said yes: what
    // kept its place is rewritten again, and what keeps it after that is
    // reported, never counted as done.
    // The pages it passed over are, as far as can be seen, ones it found busy:
    // they are written out and dropped from the cache first, so that the
    // defragment reads them afresh (dropping clean pages loses nothing).
    const auto again = [&](std::uint64_t begin, std::uint64_t end) {
        if (!p.lease->Unbroken()) {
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
        return d->Defrag(fd, begin, end - begin, p.compression);
    };
    // Batched, the map read waits for the data under way, and the caller
    // commits later; alone, the file is written out first, as always.
    const auto settle = [&](int file, int) { return batched || ::fsync(file) == 0; };
    const RewriteCheck check = CheckRewritten(fd, size, p.before, again, kRewriteRetries, settle);
    switch (check.outcome) {
    case RewriteCheck::Outcome::Moved:
        return CompressionStatus::Done;
    case RewriteCheck::Outcome::Stayed:
        return refuse(CompressionStatus::NotRewritten);
    case RewriteCheck::Outcome::Stopped:
        break;
    }
    if (!p.lease->Unbroken())
        return refuse(::fsync(fd) == 0 ? CompressionStatus::InUse : CompressionStatus::Failed);
    return refuse(check.error == ENOSPC || check.error == EDQUOT ? StatusOfErrno(check.error, &p.st, true)
                                                                 : CompressionStatus::Failed);
}

namespace {

CompressionStatus SwitchNtfs3g(UniqueFd& file, int dirFd, const char* name, const struct stat& st,
                               const CompressionOptions& options)
{
    const int fd = file.get();
    const auto attrib = ReadNtfsAttrib(fd);
    if (!attrib)
        return CompressionStatus::Failed;
    if (!S_ISDIR(st.st_mode) && (*attrib & kNtfsReadOnly))
        return CompressionStatus::ReadOnly;
    const bool want = !options.decompress;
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

class SwitchRun::Prepared {
public:
    UniqueFd pathFd;
    struct stat st {};
    std::shared_ptr<UniqueFd> folder; // compress: its folder, when this run compressed that
    std::shared_ptr<UniqueFd> dir;    // decompress: its folder, for the unnamed copy
};

void SwitchRun::DropPrepared::operator()(Prepared* p) const noexcept
{
    delete p;
}

std::int64_t SwitchRun::BytesOf(const Prepared& prepared) noexcept
{
    return prepared.st.st_size;
}

CompressionStatus SwitchRun::Start(int dirFd, const char* name, PendingFile& pending)
{
    PreparedFile prepared;
    const CompressionStatus status = Prepare(dirFd, name, pending, prepared);
    return prepared ? StartPrepared(*prepared, pending) : status;
}

CompressionStatus SwitchRun::StartPrepared(Prepared& prepared, PendingFile& pending)
{
    pending.reset();
    // No folder to look the name up in again: the entry is reopened through
    // its own descriptor only.
    const CompressionStatus status = d->StartFile(prepared.pathFd.get(), prepared.dir ? prepared.dir->get() : -1, "",
                                                  prepared.st, std::move(prepared.folder), pending);
    prepared.pathFd.reset();
    // The mount is writable (see Prepare): a read-only file system here is the subvolume's.
    return status == CompressionStatus::ReadOnlyMount ? CompressionStatus::ReadOnlySnapshot : status;
}

CompressionStatus SwitchRun::Prepare(int dirFd, const char* name, PendingFile& pending, PreparedFile& prepared)
{
    pending.reset();
    prepared.reset();
    const CompressionOptions& options = d->options;
    if (!name || !*name)
        return CompressionStatus::NotFound;
    UniqueFd pathFd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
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

    // A btrfs file is opened for writing at once, and nothing else of ours
    // holds it open then (a reader would stand in the way of the write lease).
    if (!isDir && KindOfMagic(static_cast<long>(sf.f_type)) == FsKind::Btrfs) {
        // The rest may run on another thread.
        prepared.reset(new Prepared);
        prepared->pathFd = UniqueFd(pathFd.release());
        prepared->st = st;
        if (options.decompress) {
            prepared->dir = d->DirOf(dirFd);
            if (!prepared->dir) {
                prepared.reset();
                return StatusOfErrno(errno, &st);
            }
        } else {
            prepared->folder = d->FolderOf(dirFd);
        }
        return CompressionStatus::Done;
    }
    // A plain read-only descriptor for looking: opening a regular file for
    // reading has no side effects, and O_NONBLOCK keeps a lease from holding us.
    UniqueFd fd = Reopen(pathFd.get(), dirFd, name, st, O_RDONLY | O_NONBLOCK | (isDir ? O_DIRECTORY : 0));
    if (!fd)
        return StatusOfErrno(errno, &st);
    switch (TargetOf(sf, fd.get())) {
    case Target::Btrfs: {
        if (InReadOnlySubvolume(fd.get()))
            return CompressionStatus::ReadOnlySnapshot;
        const CompressionStatus status = d->SwitchFolder(fd.get(), st);
        return status == CompressionStatus::ReadOnlyMount ? CompressionStatus::ReadOnlySnapshot : status;
    }
    case Target::Ntfs3g:
        // LZNT1 is all NTFS has: another algorithm or a level cannot be had.
        if (!options.decompress && (options.algorithm != CompressionAlgorithm::Default || options.level != 0))
            return CompressionStatus::AlgorithmUnsupported;
        return SwitchNtfs3g(fd, dirFd, name, st, options);
    case Target::Unsupported:
        break;
    }
    return CompressionStatus::Unsupported;
}

CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options,
                                        std::vector<std::string>& notes)
{
    SwitchRun run(options);
    SwitchRun::PendingFile pending;
    CompressionStatus status = run.Start(dirFd, name, pending);
    if (pending)
        status = run.Finish(*pending, false);
    for (const std::string& note : run.Notes())
        if (std::find(notes.begin(), notes.end(), note) == notes.end())
            notes.push_back(note);
    return status;
}

CompressionStatus SetEntryCompressionAt(int dirFd, const char* name, const CompressionOptions& options)
{
    std::vector<std::string> notes;
    return SetEntryCompressionAt(dirFd, name, options, notes);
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

namespace {

// Options in mountinfo are separated by commas; values never hold one.
std::optional<std::string> OptionValue(const std::string& options, const std::string& key)
{
    std::stringstream in(options);
    std::string item;
    std::optional<std::string> found;
    while (std::getline(in, item, ','))
        if (item.rfind(key + "=", 0) == 0)
            found = item.substr(key.size() + 1); // the last one given wins
        else if (item == key)
            found = std::string();
    return found;
}

} // namespace

MountCompression ParseBtrfsMountOptions(const std::string& superOptions)
{
    MountCompression m;
    std::optional<std::string> value = OptionValue(superOptions, "compress-force");
    m.force = value.has_value();
    if (!value)
        value = OptionValue(superOptions, "compress");
    if (value) {
        std::string name = *value;
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos) {
            m.level = std::atoi(name.c_str() + colon + 1);
            name.resize(colon);
        }
        if (name.empty())
            name = "zlib"; // a bare "compress" means zlib
        if (name == "zstd")
            m.algorithm = CompressionAlgorithm::Zstd;
        else if (name == "zlib")
            m.algorithm = CompressionAlgorithm::Zlib;
        else if (name == "lzo")
            m.algorithm = CompressionAlgorithm::Lzo;
        if (m.algorithm == CompressionAlgorithm::Default) {
            m.force = false; // "no" or a name we do not know
            m.level = 0;
        }
    }
    if (const auto inl = OptionValue(superOptions, "max_inline"))
        m.maxInline = std::strtoull(inl->c_str(), nullptr, 10);
    return m;
}

std::optional<std::string> SuperOptionsOf(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return std::nullopt;
    std::optional<std::string> super;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        unsigned long long id = 0;
        if (std::sscanf(line, "%llu", &id) != 1 || id != sx.stx_mnt_id)
            continue;
        // Optional fields end with " - ", then the type, the source and the super options.
        if (const char* sep = std::strstr(line, " - ")) {
            std::istringstream tail(sep + 3);
            std::string type, source, options;
            if (tail >> type >> source >> options)
                super = options;
        }
        break;
    }
    std::free(line);
    std::fclose(f);
    return super;
}

ResolvedCompression ResolveCompression(CompressionAlgorithm asked, int level, const MountCompression& mount) noexcept
{
    ResolvedCompression c;
    if (asked != CompressionAlgorithm::Default) {
        c.algorithm = asked;
        c.level = level;
    } else if (mount.algorithm != CompressionAlgorithm::Default) {
        c.algorithm = mount.algorithm;
        // The kernel shows "compress=zstd" as "zstd:3": its default level,
        // which needs no saying.
        c.level = level != 0 ? level : mount.level == DefaultCompressionLevel(mount.algorithm) ? 0 : mount.level;
    } else {
        c.algorithm = CompressionAlgorithm::Zstd;
        c.level = level;
    }
    return c;
}

bool ValidCompressionLevel(CompressionAlgorithm algorithm, int level) noexcept
{
    if (level == 0)
        return true;
    switch (algorithm) {
    case CompressionAlgorithm::Default:
    case CompressionAlgorithm::Zstd:
        return level >= -15 && level <= 15;
    case CompressionAlgorithm::Zlib:
        return level >= 1 && level <= 9;
    case CompressionAlgorithm::Lzo:
        break;
    }
    return false;
}

const char* CompressionAlgorithmName(CompressionAlgorithm algorithm) noexcept
{
    switch (algorithm) {
    case CompressionAlgorithm::Zlib:
        return "zlib";
    case CompressionAlgorithm::Lzo:
        return "lzo";
    case CompressionAlgorithm::Default:
    case CompressionAlgorithm::Zstd:
        break;
    }
    return "zstd";
}

int DefaultCompressionLevel(CompressionAlgorithm algorithm) noexcept
{
    return algorithm == CompressionAlgorithm::Lzo ? 0 : 3;
}

// The one table of what each status is called, in a sentence for the user;
// the compiler checks that no status is left out.
const char* CompressionStatusReason(CompressionStatus status) noexcept
{
    switch (status) {
    case CompressionStatus::Done:
        return "done";
    case CompressionStatus::NotFound:
        return "no such file or folder";
    case CompressionStatus::NotRegular:
        return "not a regular file or folder";
    case CompressionStatus::Unsupported:
        return "the file system has no file based compression";
    case CompressionStatus::ReadOnlyMount:
        return "the file system is mounted read-only";
    case CompressionStatus::ReadOnly:
        return "the file is read-only or access is denied";
    case CompressionStatus::InUse:
        return "the file is in use";
    case CompressionStatus::NoCow:
        return "the file is stored without copy-on-write (nodatacow)";
    case CompressionStatus::Failed:
        return "the file system refused the change";
    case CompressionStatus::Shared:
        return "shared with a snapshot or another file";
    case CompressionStatus::NoSpace:
        return "not enough free space on the volume for the data uncompressed";
    case CompressionStatus::HardLinks:
        return "the file has more than one hard link";
    case CompressionStatus::Streams:
        return "the file has alternate data streams";
    case CompressionStatus::ReparsePoint:
        return "the file is a reparse point";
    case CompressionStatus::NotRewritten:
        return "part of the file could not be rewritten";
    case CompressionStatus::AlreadyCompressed:
        return "already compressed with the asked algorithm";
    case CompressionStatus::PermissionDenied:
        return "permission denied";
    case CompressionStatus::NotOwner:
        return "permission denied: owned by another user";
    case CompressionStatus::ReadOnlySnapshot:
        return "the subvolume is a read-only snapshot";
    case CompressionStatus::QuotaExceeded:
        return "the subvolume's quota (qgroup limit) is used up";
    case CompressionStatus::TooManyOpenFiles:
        return "too many open files";
    case CompressionStatus::VolumeFull:
        return "the volume is full";
    case CompressionStatus::BadLevel:
        return "the level is out of range for the algorithm";
    case CompressionStatus::AlgorithmUnsupported:
        return "the file system has one algorithm of its own (LZNT1 on NTFS): no other can be chosen";
    case CompressionStatus::ForcedByMount:
        return "the volume is mounted with compress-force: whatever is written there is compressed";
    case CompressionStatus::FolderNotWritable:
        return "permission denied: decompressing needs to make a file in the folder, to keep the file's times";
    case CompressionStatus::Changed:
        return "changed while being compressed";
    case CompressionStatus::PermissionsNotCarried:
        return "the file's permissions could not be carried over";
    case CompressionStatus::StreamsHidden:
        return "the mount does not show whether the file has alternate data streams";
    }
    return "unknown failure";
}

} // namespace densora::platform
