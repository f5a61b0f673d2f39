#include "platform/FileSystem.h"

#include "platform/DirReader.h"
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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace densora::platform {

namespace {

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
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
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

constexpr std::int64_t BlocksBytes(const struct stat& st) noexcept
{
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

template <typename T>
T ReadPacked(const unsigned char* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Result buffer of one tree search, 128 KiB.
constexpr std::size_t kSearchBufferWords = 16384;
// btrfs' largest node size: no item is bigger.
constexpr std::size_t kLargestLeaf = 65536;

} // namespace

FsKind KindOfMagic(long fType) noexcept
{
    const MagicName* m = FindMagic(fType);
    return m ? m->kind : FsKind::Unknown;
}

bool IsPseudoMagic(long fType) noexcept { return KindOfMagic(fType) == FsKind::Pseudo; }

const char* FsNameOfMagic(long fType) noexcept
{
    const MagicName* m = FindMagic(fType);
    return m ? m->name : "";
}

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

SizeOnDiskReader::DeviceState& SizeOnDiskReader::StateFor(int dirFd, dev_t dev)
{
    if (last_ && lastDev_ == dev)
        return *last_;
    auto [it, inserted] = devices_.try_emplace(dev);
    if (inserted) {
        struct statfs sf {};
        if (::fstatfs(dirFd, &sf) == 0)
            it->second.kind = KindOfMagic(static_cast<long>(sf.f_type));
    }
    lastDev_ = dev;
    last_ = &it->second;
    return it->second;
}

bool SizeOnDiskReader::BtrfsExtentBytes(int dirFd, const struct stat& st, DeviceState& state, std::int64_t& bytes)
{
    if (!searchBuffer_)
        searchBuffer_ = std::make_unique<std::uint64_t[]>(kSearchBufferWords);
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(searchBuffer_.get());
    const std::size_t bufferBytes = kSearchBufferWords * sizeof(std::uint64_t) - sizeof(btrfs_ioctl_search_args_v2);

    seenExtents_.clear();
    std::int64_t disk = 0;
    // What st_blocks covers once the data has reached the tree: the logical
    // bytes of the extents. Anything beyond it is still in memory (delayed
    // allocation) and counts as it will land, uncompressed.
    std::uint64_t referenced = 0;
    std::uint64_t nextOffset = 0;
    for (;;) {
        std::memset(&args->key, 0, sizeof args->key);
        args->key.tree_id = 0; // the subvolume of dirFd, which holds the file
        args->key.min_objectid = args->key.max_objectid = st.st_ino;
        args->key.min_type = args->key.max_type = BTRFS_EXTENT_DATA_KEY;
        args->key.min_offset = nextOffset;
        args->key.max_offset = UINT64_MAX;
        args->key.min_transid = 0;
        args->key.max_transid = UINT64_MAX;
        args->key.nr_items = UINT32_MAX;
        args->buf_size = bufferBytes;
        if (::ioctl(dirFd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
            if (errno == EPERM || errno == EACCES || errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP)
                state.searchRefused = true;
            return false;
        }
        const std::uint32_t count = args->key.nr_items;
        if (count == 0)
            break;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(args->buf);
        std::uint64_t lastOffset = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto header = ReadPacked<btrfs_ioctl_search_header>(p);
            const unsigned char* item = p + sizeof header;
            p = item + header.len;
            lastOffset = header.offset;
            if (header.objectid != st.st_ino || header.type != BTRFS_EXTENT_DATA_KEY)
                continue;
            constexpr std::size_t kInlineStart = offsetof(btrfs_file_extent_item, disk_bytenr);
            if (header.len < kInlineStart)
                continue;
            const std::uint8_t kind = item[offsetof(btrfs_file_extent_item, type)];
            if (kind == BTRFS_FILE_EXTENT_INLINE) {
                disk += static_cast<std::int64_t>(header.len - kInlineStart);
                referenced += ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, ram_bytes));
                continue;
            }
            if (header.len < sizeof(btrfs_file_extent_item))
                continue;
            const auto bytenr = ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, disk_bytenr));
            if (bytenr == 0)
                continue; // a hole
            referenced += ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, num_bytes));
            seenExtents_.push_back(
                {bytenr, ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, disk_num_bytes))});
        }
        // The kernel stops early only when the next item does not fit; with
        // room for the largest leaf left, the range itself is exhausted and a
        // second search would only come back empty.
        const auto used = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(args->buf));
        if (lastOffset == UINT64_MAX || bufferBytes - used >= kLargestLeaf)
            break;
        nextOffset = lastOffset + 1;
    }
    // One disk extent may back several file ranges (partial overwrites,
    // clones within the file): it occupies its space once.
    if (seenExtents_.size() > 1) {
        std::sort(seenExtents_.begin(), seenExtents_.end());
        seenExtents_.erase(std::unique(seenExtents_.begin(), seenExtents_.end(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; }),
                           seenExtents_.end());
    }
    for (const auto& extent : seenExtents_)
        disk += static_cast<std::int64_t>(extent.second);
    const auto blockSize = static_cast<std::uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
    const std::uint64_t settled = (referenced + blockSize - 1) / blockSize * blockSize;
    const std::int64_t pending = BlocksBytes(st) - static_cast<std::int64_t>(settled);
    bytes = disk + (pending > 0 ? pending : 0);
    return true;
}

std::int64_t SizeOnDiskReader::SizeOnDisk(int dirFd, dev_t dirDev, const struct stat& st)
{
    // The search looks in the subvolume of dirFd; a file bind-mounted from
    // elsewhere has an inode number that means nothing there.
    if (!exactBtrfs_ || !S_ISREG(st.st_mode) || dirDev != st.st_dev)
        return BlocksBytes(st);
    DeviceState& state = StateFor(dirFd, st.st_dev);
    if (state.kind != FsKind::Btrfs || state.searchRefused)
        return BlocksBytes(st);
    std::int64_t bytes = 0;
    return BtrfsExtentBytes(dirFd, st, state, bytes) ? bytes : BlocksBytes(st);
}

bool MeasureFile(const std::string& path, std::int64_t& size, std::int64_t& onDisk)
{
    std::string name = StripTrailingSlashes(path);
    const std::size_t slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : name.substr(0, slash);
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
    size = st.st_size;
    onDisk = disk.SizeOnDisk(dir.get(), dirSt.st_dev, st);
    return true;
}

bool HasCompressedOrSparseAttribute(int dirFd, const char* name, const struct stat& st)
{
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode))
        return false;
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
    const auto hasHole = [&] {
        if (isDir || now.st_size <= 0)
            return false;
        const off_t hole = ::lseek(fd.get(), 0, SEEK_HOLE);
        return hole >= 0 && hole < now.st_size;
    };
    if (kind == FsKind::Btrfs) {
        unsigned inodeFlags = 0;
        if (ReadInodeFlags(fd.get(), inodeFlags) && (inodeFlags & FS_COMPR_FL))
            return true;
        return HasBtrfsCompressionProperty(fd.get()) || hasHole();
    }
    if (IsFuseMagic(static_cast<long>(sf.f_type))) {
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
    const bool ext = magic == 0xEF53;
    const bool plain = ext || magic == 0x58465342 /* xfs */ || magic == 0x01021994 /* tmpfs */;
    if (!plain || st.st_dev != dirDev)
        return HasCompressedOrSparseAttribute(dirFd, name, st);
    if (!S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    if (static_cast<std::int64_t>(st.st_blocks) * 512 >= static_cast<std::int64_t>(st.st_size))
        return false;
    // ext4 may keep a small file inside its inode (inline data): no blocks,
    // and no hole either. Inline data fits a default 256-byte inode only up to
    // this length; such a file is asked.
    constexpr off_t kInlineLimit = 160;
    if (ext && st.st_blocks == 0 && st.st_size <= kInlineLimit)
        return HasCompressedOrSparseAttribute(dirFd, name, st);
    return true;
}

} // namespace densora::platform
