#include "platform/FileSystem.h"

#include "platform/DirReader.h"
#include "platform/ProbeClient.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "platform/XdgBase.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

namespace densora::platform {

namespace {

// One row of the table below. No row gives Ntfs3g: QueryVolume finds that kind behind the FUSE
// magic.
struct MagicName {
    std::uint32_t magic;
    const char* name;
    FsKind kind;
};

// Disk (and network) file systems first, then the pseudo file systems whose
// sizes are not disk space.
constexpr MagicName kMagics[] = {
    {0x9123683E, "btrfs", FsKind::Btrfs},
    {0xEF53, "ext4", FsKind::Other}, // ext2 and ext3 share it
    {0x58465342, "xfs", FsKind::Other},
    {0x01021994, "tmpfs", FsKind::Other}, // and devtmpfs: memory, measured
    {0x858458F6, "ramfs", FsKind::Other},
    {0x4D44, "vfat", FsKind::Other},
    {0x2011BAB0, "exfat", FsKind::Other},
    {0x7366746E, "ntfs3", FsKind::Other},
    {0x5346544E, "ntfs", FsKind::Other},
    {0xF2F52010, "f2fs", FsKind::Other},
    {0x6969, "nfs", FsKind::Other},
    {0xFF534D42, "cifs", FsKind::Other},
    {0xFE534D42, "smb2", FsKind::Other},
    {0x517B, "smb", FsKind::Other},
    {0x794C7630, "overlay", FsKind::Other},
    {0x73717368, "squashfs", FsKind::Other},
    {0x9660, "iso9660", FsKind::Other},
    {0x15013346, "udf", FsKind::Other},
    {0xE0F5E1E2, "erofs", FsKind::Other},
    {0x28CD3D45, "cramfs", FsKind::Other},
    {0x65735546, "fuse", FsKind::Other},
    {0x2FC12FC1, "zfs", FsKind::Other},
    {0xCA451A4E, "bcachefs", FsKind::Other},
    {0x52654973, "reiserfs", FsKind::Other},
    {0x3153464A, "jfs", FsKind::Other},
    {0x3434, "nilfs2", FsKind::Other},
    {0x482B, "hfsplus", FsKind::Other},
    {0x4244, "hfs", FsKind::Other},
    {0x01161970, "gfs2", FsKind::Other},
    {0x7461636F, "ocfs2", FsKind::Other},
    {0x01021997, "9p", FsKind::Other},
    {0x00C36400, "ceph", FsKind::Other},
    {0xF15F, "ecryptfs", FsKind::Other},
    {0x6B414653, "afs", FsKind::Other},
    {0x9FA0, "proc", FsKind::Pseudo},
    {0x62656572, "sysfs", FsKind::Pseudo},
    {0x1CD1, "devpts", FsKind::Pseudo},
    {0x0027E0EB, "cgroup", FsKind::Pseudo},
    {0x63677270, "cgroup2", FsKind::Pseudo},
    {0x64626720, "debugfs", FsKind::Pseudo},
    {0x74726163, "tracefs", FsKind::Pseudo},
    {0x73636673, "securityfs", FsKind::Pseudo},
    {0x6165676C, "pstore", FsKind::Pseudo},
    {0xCAFE4A11, "bpf", FsKind::Pseudo},
    {0x62656570, "configfs", FsKind::Pseudo},
    {0x19800202, "mqueue", FsKind::Pseudo},
    {0x958458F6, "hugetlbfs", FsKind::Pseudo},
    {0x0187, "autofs", FsKind::Pseudo},
    {0x42494E4D, "binfmt_misc", FsKind::Pseudo},
    {0x65735543, "fusectl", FsKind::Pseudo},
    {0xDE5E81E4, "efivarfs", FsKind::Pseudo},
    {0x6E736673, "nsfs", FsKind::Pseudo},
    {0xF97CFF8C, "selinuxfs", FsKind::Pseudo},
    {0x43415D53, "smackfs", FsKind::Pseudo},
    {0x67596969, "rpc_pipefs", FsKind::Pseudo},
    {0x6E667364, "nfsd", FsKind::Pseudo},
    {0x07655821, "resctrl", FsKind::Pseudo},
    {0x50495045, "pipefs", FsKind::Pseudo},
    {0x534F434B, "sockfs", FsKind::Pseudo},
    {0x09041934, "anon_inodefs", FsKind::Pseudo},
    {0x9FA2, "usbdevfs", FsKind::Pseudo},
    {0xABBA1974, "xenfs", FsKind::Pseudo},
    {0x9FA1, "openpromfs", FsKind::Pseudo},
};

// Null for a magic the table does not list, which callers turn into Unknown or an empty name. A
// btrfs magic that arrives sign-extended, as 0xFFFFFFFF9123683E, is cut to 0x9123683E and still
// matches.
const MagicName* FindMagic(long fType) noexcept
{
    // f_type is a signed word filled from a 32-bit magic: compare the low half.
    const auto magic = static_cast<std::uint32_t>(static_cast<unsigned long>(fType));
    for (const auto& m : kMagics)
        if (m.magic == magic)
            return &m;
    return nullptr;
}

// The mount table's own type name of the mount that holds path ("fuseblk",
// "fuse.sshfs", "devtmpfs" …), for the magics that several file systems share.
std::string MountTypeOf(const std::string& path)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return {};
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return {};
    std::string type;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        unsigned long long id = 0;
        if (std::sscanf(line, "%llu", &id) != 1 || id != sx.stx_mnt_id)
            continue;
        // Optional fields end with " - ", then the type.
        if (const char* sep = std::strstr(line, " - ")) {
            const char* begin = sep + 3;
            const char* end = begin + std::strcspn(begin, " \n");
            type.assign(begin, end);
        }
        break;
    }
    std::free(line);
    std::fclose(f);
    return type;
}

// st_blocks counts units of 512 bytes, whatever st_blksize says: 8 blocks are 4096 bytes.
constexpr std::int64_t BlocksBytes(const struct stat& st) noexcept
{
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

} // namespace

FsKind KindOfMagic(long fType) noexcept
{
    const MagicName* m = FindMagic(fType);
    return m ? m->kind : FsKind::Unknown;
}

bool IsPseudoMagic(long fType) noexcept
{
    return KindOfMagic(fType) == FsKind::Pseudo;
}

const char* FsNameOfMagic(long fType) noexcept
{
    const MagicName* m = FindMagic(fType);
    return m ? m->name : "";
}

// Resets info before asking, so a false return leaves the defaults there and not the values of an
// earlier volume. An empty path means the current folder.
bool QueryVolume(const std::string& path, VolumeInfo& info)
{
    info = VolumeInfo{};
    const std::string where = path.empty() ? std::string(".") : path;
    struct statfs sf {};
    if (::statfs(where.c_str(), &sf) != 0)
        return false;
    const long type = static_cast<long>(sf.f_type);
    info.kind = KindOfMagic(type);
    info.name = FsNameOfMagic(type);
    // The FUSE magic does not tell which file system is behind it. A readable ntfs attribute marks
    // ntfs-3g; otherwise the type from the mount table replaces the general name, which stays if
    // none was found.
    if (IsFuseMagic(type)) {
        if (ReadNtfsAttribOfPath(where.c_str())) {
            info.kind = FsKind::Ntfs3g;
            info.name = "ntfs-3g";
        } else if (std::string mountType = MountTypeOf(where); !mountType.empty()) {
            info.name = std::move(mountType);
        }
    } else if (info.name == "tmpfs") {
        if (MountTypeOf(where) == "devtmpfs")
            info.name = "devtmpfs";
    }
    // ext4 takes FS_COMPR_FL but compresses nothing, so only these two count.
    info.supportsCompression = info.kind == FsKind::Btrfs || info.kind == FsKind::Ntfs3g;
    return true;
}

// Defined here, where the types behind search_ and probe_ are complete, as destroying them
// requires.
SizeOnDiskReader::SizeOnDiskReader() = default;
SizeOnDiskReader::~SizeOnDiskReader() = default;

std::unique_ptr<ExtentSearch> SizeOnDiskReader::NewSearch() const
{
    auto search = std::make_unique<ExtentSearch>();
    search->SetForgetAfter(forgetAfter_);
    return search;
}

void SizeOnDiskReader::TakeUnshared(std::vector<std::uint64_t>& out)
{
    if (search_)
        search_->TakeUnshared(out);
    if (probe_)
        probe_->TakeUnshared(out);
}

std::uint64_t SizeOnDiskReader::SearchCalls() const noexcept
{
    return search_ ? search_->Calls() : 0;
}

SizeOnDiskReader::DeviceState& SizeOnDiskReader::StateFor(int dirFd, dev_t dev)
{
    if (last_ && lastDev_ == dev)
        return *last_;
    auto [it, inserted] = devices_.try_emplace(dev);
    if (inserted) {
        struct statfs sf {};
        if (::fstatfs(dirFd, &sf) == 0)
            it->second.kind = KindOfMagic(static_cast<long>(sf.f_type));
        if (it->second.kind == FsKind::Btrfs) {
            // Disk byte numbers are the file system's, shared by all its
            // subvolumes (each a device of its own): named by its fsid.
            btrfs_ioctl_fs_info_args fsInfo{};
            if (::ioctl(dirFd, BTRFS_IOC_FS_INFO, &fsInfo) == 0) {
                std::uint64_t a = 0;
                std::uint64_t b = 0;
                std::memcpy(&a, fsInfo.fsid, 8);
                std::memcpy(&b, fsInfo.fsid + 8, 8);
                it->second.extentSpace = (a ^ (b * 0x9E3779B97F4A7C15ull)) | 1;
            } else {
                it->second.extentSpace = static_cast<std::uint64_t>(dev) | (1ull << 63);
            }
        }
    }
    lastDev_ = dev;
    last_ = &it->second;
    return it->second;
}

bool SizeOnDiskReader::SearchesTree(int dirFd, dev_t dev)
{
    DeviceState& state = StateFor(dirFd, dev);
    if (state.kind != FsKind::Btrfs || !exactBtrfs_ || state.searchRefused)
        return false;
    if (!state.searchTried) {
        // Ask once whether the search is allowed, before batches are put
        // together that only the search can answer.
        if (!search_)
            search_ = NewSearch();
        struct stat self {};
        InodeAnswer answer;
        std::vector<DiskExtent> none;
        if (::fstat(dirFd, &self) == 0) {
            const InodeQuery q{static_cast<std::uint64_t>(self.st_ino), 0, 4096};
            const int error = search_->Search(dirFd, &q, 1, &answer, none);
            state.searchRefused = error != 0;
        }
        state.searchTried = true;
    }
    return !state.searchRefused;
}

// True only once the search has been refused, so SearchesTree or a batch has to come first. A
// helper not created yet counts as able to answer; the path "none" turns it off.
bool SizeOnDiskReader::HelperAnswers(int dirFd, dev_t dev)
{
    const DeviceState& state = StateFor(dirFd, dev);
    if (state.kind != FsKind::Btrfs || !exactBtrfs_ || probePath_ == "none" || !state.searchRefused)
        return false;
    return !probe_ || !probe_->Broken();
}

// Disk byte numbers of two files can be compared only where this value is the same for both.
std::uint64_t SizeOnDiskReader::ExtentSpaceOf(int dirFd, dev_t dev)
{
    return StateFor(dirFd, dev).extentSpace;
}

namespace {

// An entry the size helper did not answer: measured as the fallback measures it.
void SettleUnanswered(SizeEntry& e, EstimateReason why)
{
    e.own = BlocksBytes(e.st);
    if (S_ISREG(e.st.st_mode)) {
        e.estimate = true;
        e.estimateReason = why;
    } else if (S_ISLNK(e.st.st_mode))
        e.own = e.st.st_size;
    else
        e.own = 0;
}

} // namespace

void SizeOnDiskReader::MeasureBatch(int dirFd, dev_t dirDev, SizeEntry* entries, std::size_t n)
{
    extents_.clear();
    queries_.clear();
    which_.clear();
    DeviceState& state = StateFor(dirFd, dirDev);
    const bool btrfs = state.kind == FsKind::Btrfs;
    for (std::size_t i = 0; i < n; ++i) {
        SizeEntry& e = entries[i];
        e.first = 0;
        e.count = 0;
        e.estimate = false;
        e.estimateReason = EstimateReason::None;
        e.unsettled = false;
        e.own = BlocksBytes(e.st);
        if (!btrfs || e.st.st_dev != dirDev)
            continue; // the search looks in dirFd's subvolume only
        if (S_ISLNK(e.st.st_mode)) {
            e.own = e.st.st_size; // its target, inline in the tree and never compressed
        } else if (!S_ISREG(e.st.st_mode)) {
            e.own = 0; // folders here are listed, not measured; fifos, sockets, devices hold no data
        } else if (!exactBtrfs_) {
            e.estimate = true;
            e.estimateReason = EstimateReason::ExactOff;
        } else {
            queries_.push_back(InodeQuery{static_cast<std::uint64_t>(e.st.st_ino), BlocksBytes(e.st),
                                          static_cast<std::uint32_t>(e.st.st_blksize > 0 ? e.st.st_blksize : 4096)});
            which_.push_back(i);
        }
    }
    if (queries_.empty())
        return;
    if (!state.searchRefused) {
        if (!search_)
            search_ = NewSearch();
        answers_.assign(queries_.size(), InodeAnswer{});
        const int error = search_->Search(dirFd, queries_.data(), queries_.size(), answers_.data(), extents_);
        if (error == 0) {
            for (std::size_t k = 0; k < which_.size(); ++k) {
                SizeEntry& e = entries[which_[k]];
                e.own = answers_[k].own;
                e.first = answers_[k].first;
                e.count = answers_[k].count;
                e.unsettled = answers_[k].unsettled;
            }
            return;
        }
        extents_.clear();
        if (error == EPERM || error == EACCES || error == ENOTTY || error == EINVAL || error == EOPNOTSUPP)
            state.searchRefused = true;
    }
    // Not allowed to search: the size helper searches for us, if there is
    // one. It is told the folders and the inode numbers of our own stat, and
    // answers by inode number: an answer is always about the inode whose
    // stat is counted here. A name taken by another file since that stat no
    // longer names it, and is answered Refused, then measured by its stat.
    if (probePath_ != "none") {
        if (!probe_)
            probe_ = std::make_unique<ProbeClient>(probePath_, forgetAfter_, probeTimeoutMs_);
        replies_.clear();
        std::size_t k = 0;
        bool answered = !probe_->Broken();
        while (answered && k < which_.size()) {
            // One request: up to kMaxFolders folders, in the order met.
            folderFds_.clear();
            probeQueries_.clear();
            const std::size_t from = k;
            for (; k < which_.size(); ++k) {
                const SizeEntry& e = entries[which_[k]];
                const int folder = e.folderFd >= 0 ? e.folderFd : dirFd;
                if (folderFds_.empty() || folderFds_.back() != folder) {
                    if (folderFds_.size() == probe::kMaxFolders)
                        break;
                    folderFds_.push_back(folder);
                }
                const InodeQuery& q = queries_[k];
                probeQueries_.push_back(probe::EntryQuery{q.ino, q.blocksBytes, q.blockSize,
                                                          static_cast<std::uint32_t>(folderFds_.size() - 1)});
            }
            answered = probe_->Measure(folderFds_.data(), folderFds_.size(), probeQueries_.data(), probeQueries_.size(),
                                       replies_, extents_);
            if (!answered)
                replies_.resize(from);
        }
        // What was not asked stays Refused, for the reason the helper could
        // not be asked.
        const std::size_t asked = replies_.size();
        const EstimateReason unasked =
            probe_->Why() == ProbeClient::Failure::Silent ? EstimateReason::HelperSilent : EstimateReason::NoHelper;
        replies_.resize(which_.size());
        for (std::size_t j = 0; j < which_.size(); ++j) {
            SizeEntry& e = entries[which_[j]];
            const probe::EntryReply& r = replies_[j];
            if (r.status != probe::EntryStatus::Exact && r.status != probe::EntryStatus::Unsettled) {
                // Failed: the helper's search was refused (no capability).
                SettleUnanswered(e, j >= asked                               ? unasked
                                    : r.status == probe::EntryStatus::Closed ? EstimateReason::Closed
                                    : r.status == probe::EntryStatus::Failed ? EstimateReason::NoHelper
                                                                             : EstimateReason::NotAnswered);
                continue;
            }
            e.own = r.own;
            e.first = r.first;
            e.count = r.count;
            e.unsettled = r.status == probe::EntryStatus::Unsettled;
        }
        return;
    }
    for (std::size_t i : which_)
        SettleUnanswered(entries[i], EstimateReason::NoHelper);
}

std::int64_t SizeOnDiskReader::SizeOnDisk(int dirFd, dev_t dirDev, const struct stat& st)
{
    SizeEntry e;
    e.st = st;
    MeasureBatch(dirFd, dirDev, &e, 1);
    std::int64_t bytes = e.own;
    for (std::uint32_t i = 0; i < e.count; ++i)
        bytes += static_cast<std::int64_t>(extents_[e.first + i].bytes);
    return bytes;
}

bool MeasureFile(const std::string& path, std::int64_t& size, std::int64_t& onDisk, const std::string& probePath)
{
    std::string name = StripTrailingSlashes(path);
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : name.substr(0, slash);
    if (slash != std::string::npos && name.size() > 1)
        name.erase(0, slash + 1);
    if (name.empty()) {
        errno = ENOENT;
        return false;
    }
    const UniqueFd dir = OpenDirectoryFollowing(AT_FDCWD, folder.c_str());
    struct stat dirSt {};
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &dirSt) != 0 || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    SizeOnDiskReader disk;
    disk.SetProbePath(probePath);
    size = st.st_size;
    onDisk = disk.SizeOnDisk(dir.get(), dirSt.st_dev, st);
    return true;
}

// Asks the entry itself, through one descriptor, so that all answers are about the same inode.
// False also means that it could not be opened or asked.
bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st)
{
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode))
        return false;
    // The entry may have been replaced since st was taken: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps a fifo from blocking the open. O_NOATIME leaves the access time alone.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isDir ? O_DIRECTORY : 0);
    int raw = ::openat(dirFd, name, flags | O_NOATIME);
    if (raw < 0 && errno == EPERM)
        raw = ::openat(dirFd, name, flags); // O_NOATIME is for the owner only
    const UniqueFd fd(raw);
    if (!fd)
        return false;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        return false; // replaced since it was listed
    struct statfs sf {};
    if (::fstatfs(fd.get(), &sf) != 0)
        return false;
    const FsKind kind = KindOfMagic(static_cast<long>(sf.f_type));
    // SEEK_HOLE reports the end of the file as a hole, so only an offset below the length counts:
    // a full file of 10000 bytes gives 10000 and is turned down. A failed seek counts as no hole.
    const auto hasHole = [&] {
        if (isDir || now.st_size <= 0)
            return false;
        const off_t hole = ::lseek(fd.get(), 0, SEEK_HOLE);
        return hole >= 0 && hole < now.st_size;
    };
    if (kind == FsKind::Btrfs) {
        // The inode flag or the property alone is enough. Folders can pass only through these two,
        // as hasHole turns them away.
        unsigned inodeFlags = 0;
        if (ReadInodeFlags(fd.get(), inodeFlags) && (inodeFlags & FS_COMPR_FL))
            return true;
        return HasBtrfsCompressionProperty(fd.get()) || hasHole();
    }
    if (IsFuseMagic(static_cast<long>(sf.f_type))) {
        // A readable attribute settles the matter, even when neither bit is set; only without one
        // is the file searched for a hole.
        if (const auto attrib = ReadNtfsAttrib(fd.get()))
            return (*attrib & (kNtfsCompressed | kNtfsSparse)) != 0;
    }
    return hasHole();
}

} // namespace densora::platform

namespace densora::platform {

bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st, dev_t dirDev, long dirMagic)
{
    // Where nothing can be compressed and every allocated byte is counted in
    // st_blocks, a hole is the only way a file can have fewer bytes on disk
    // than its length: stat has said it all, no need to open a million files.
    // Elsewhere (btrfs, ntfs-3g, FUSE, network and compressing file systems,
    // or an entry on another mount) the entry itself is asked.
    const auto magic = static_cast<std::uint32_t>(static_cast<unsigned long>(dirMagic));
    const bool plain =
        magic == 0xEF53 /* ext2/3/4 */ || magic == 0x58465342 /* xfs */ || magic == 0x01021994 /* tmpfs */;
    if (!plain || st.st_dev != dirDev)
        return HasCompressedOrSparseAttribute(dirFd, name, st);
    if (!S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    // ext4 may keep a small file inside its inode (inline data), with no
    // block of its own; its stat then counts the data's length in sectors,
    // so that such a file never looks like a hole. Fewer blocks than the
    // length is a hole here, even for a file of a few bytes with none.
    return static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
}

int StatEntry(int dirFd, const char* name, struct stat& st, StatxBits& bits) noexcept
{
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS;
    // Not cleared first: on success the kernel writes all of it (a million
    // files in a folder make that a measurable part of the scan).
    struct statx sx;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &sx) != 0) {
        if (errno != ENOSYS)
            return errno;
    } else if ((sx.stx_mask & kWanted) == kWanted) {
        st = {};
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = static_cast<ino_t>(sx.stx_ino);
        st.st_mode = sx.stx_mode;
        st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
        st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        st.st_size = static_cast<off_t>(sx.stx_size);
        st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
        st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
        bits.attributes = sx.stx_attributes;
        bits.known = sx.stx_attributes_mask;
        return 0;
    }
    // No statx, or a file system that leaves some of the figures out: plain stat.
    bits = {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 ? 0 : errno;
}

namespace {

// ntfs-3g's attribute word of an entry, asked by name: one request to the
// FUSE daemon instead of an open, a statfs, the read and a close. Through the
// folder's descriptor in /proc; the entry itself is not followed if it is a
// symbolic link. Nothing when it cannot be asked this way.
std::optional<std::uint32_t> NtfsAttribByName(int dirFd, const char* name) noexcept
{
    char path[64 + 256];
    const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirFd, name);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path)
        return std::nullopt;
    unsigned char bytes[8];
    if (::lgetxattr(path, "system.ntfs_attrib", bytes, sizeof bytes) < 4)
        return std::nullopt;
    // Little-endian, whatever the host order.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st, dev_t dirDev, long dirMagic,
                                    const StatxBits& bits)
{
    if (IsFuseMagic(dirMagic) && st.st_dev == dirDev && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        if (const auto attrib = NtfsAttribByName(dirFd, name))
            return (*attrib & (kNtfsCompressed | kNtfsSparse)) != 0;
    }
    const bool btrfs = static_cast<std::uint32_t>(static_cast<unsigned long>(dirMagic)) == 0x9123683E;
    if (!btrfs || st.st_dev != dirDev || !(bits.known & STATX_ATTR_COMPRESSED) || !S_ISREG(st.st_mode))
        return HasCompressedOrSparseAttribute(dirFd, name, st, dirDev, dirMagic);
    if (bits.attributes & STATX_ATTR_COMPRESSED)
        return true;
    if (st.st_size <= 0)
        return false;
    // btrfs counts in st_blocks the length of every extent of the file,
    // rounded up to whole blocks (inline data and data not yet written too):
    // without holes and without space beyond its end, exactly its length
    // rounded up. Less is a hole; more is space beyond the end (fallocate),
    // which may hide a hole: the file is asked.
    const std::int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const std::int64_t length = (static_cast<std::int64_t>(st.st_size) + block - 1) / block * block;
    const std::int64_t counted = BlocksBytes(st);
    if (counted < length)
        return true;
    if (counted == length)
        return false;
    return HasCompressedOrSparseAttribute(dirFd, name, st);
}

} // namespace densora::platform
