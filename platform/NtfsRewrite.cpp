#include "platform/NtfsRewrite.h"

#include "platform/DirReader.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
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
// The security descriptor (owner, group, mode and every ACL entry), as
// ntfs-3g exposes it whatever the mount's permission options.
constexpr const char* kSecurityName = "system.ntfs_acl";
// The POSIX ACL that acl mounts show; derived from the descriptor.
constexpr const char* kPosixAclName = "system.posix_acl_access";
constexpr const char* kStreamsListName = "ntfs.streams.list";
// Inside a staging folder: the copy, and the second name that holds on to the
// original while the copy takes its place.
constexpr const char* kCopyName = "data";
constexpr const char* kKeptName = "kept";

// Part of a staging folder's name: random bits, so that rewrites share no
// counter; a name already taken is stepped over (EEXIST) all the same.
unsigned StagingTag() noexcept
{
    unsigned tag = 0;
    if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
        // No entropy yet (very early boot): the clock differs between
        // attempts, and EEXIST makes the caller try again anyway.
        timespec ts{};
        if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
            tag = static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec);
    }
    return tag;
}

// A small file of /proc read whole ("" when it cannot be).
std::string ReadSmallFile(const char* path)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd)
        return text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The first eight hexadecimal digits of this boot's id: process ids and start
// times begin anew with every boot.
std::string BootMark()
{
    const std::string id = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    std::string mark;
    for (char c : id) {
        if (mark.size() == 8)
            break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            mark += c;
    }
    return mark.size() == 8 ? mark : std::string();
}

// When the process started, in clock ticks since boot (field 22 of its
// stat); 0 when it does not run (or cannot be looked at).
unsigned long long ProcessStartTime(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::string stat = ReadSmallFile(path.c_str());
    // The command name (field 2) may hold spaces and parentheses: count from its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    const char* at = stat.c_str() + close + 1;
    for (int field = 3; field < 22; ++field) {
        while (*at == ' ')
            ++at;
        while (*at && *at != ' ')
            ++at;
    }
    return std::strtoull(at, nullptr, 10);
}

// Who made a staging folder, from its name.
struct StagingOwner {
    bool hasStart = false; // the shape older versions left carries the process id only
    char boot[9] = {};
    long pid = 0;
    unsigned long long start = 0;
};

// Who made a staging folder, read from its name without allocating:
// "<boot>-<pid>-<start>-<tag>" or, from older versions, "<pid>-<tag>".
// Boot and tag are eight hexadecimal digits, pid and start decimal.
bool ParseStagingName(const char* name, StagingOwner& owner) noexcept
{
    if (!name || std::strncmp(name, kStagingPrefix, sizeof kStagingPrefix - 1) != 0)
        return false;
    const char* part[4] = {};
    std::size_t length[4] = {};
    std::size_t parts = 0;
    for (const char* c = name + sizeof kStagingPrefix - 1;; ++c) {
        if (parts == 4)
            return false;
        part[parts] = c;
        while (*c && *c != '-')
            ++c;
        length[parts] = static_cast<std::size_t>(c - part[parts]);
        ++parts;
        if (*c == '\0')
            break;
    }
    const auto digits = [&](std::size_t i, bool hex) {
        return length[i] > 0 && std::all_of(part[i], part[i] + length[i], [hex](char c) {
                   return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
               });
    };
    const auto number = [&](std::size_t i) { return length[i] <= 19 && digits(i, false); };
    const auto mark = [&](std::size_t i) { return length[i] == 8 && digits(i, true); };
    if (parts == 2 && number(0) && mark(1)) {
        owner.pid = std::strtol(part[0], nullptr, 10);
        return owner.pid > 0;
    }
    if (parts == 4 && mark(0) && number(1) && number(2) && mark(3)) {
        owner.hasStart = true;
        std::memcpy(owner.boot, part[0], 8);
        owner.pid = std::strtol(part[1], nullptr, 10);
        owner.start = std::strtoull(part[2], nullptr, 10);
        return owner.pid > 0;
    }
    return false;
}

// Does the rewrite that made the folder still run? Boot, process id and
// start time together name one process for good; a folder of an older
// version names only a process id, which counts as its maker while a
// program of ours runs under it.
bool OwnerRuns(const StagingOwner& owner)
{
    if (owner.hasStart) {
        const std::string boot = BootMark();
        if (boot.empty())
            return true; // cannot tell: leave it
        return boot == owner.boot && ProcessStartTime(owner.pid) == owner.start;
    }
    const std::string comm = ReadSmallFile(("/proc/" + std::to_string(owner.pid) + "/comm").c_str());
    return !comm.empty() && comm.rfind("densora", 0) == 0;
}

// Reads an extended attribute whole. ntfs-3g answers EIO, not ERANGE, to a
// buffer that is too small, so the size is always asked first. 0 or the errno.
int ReadXattr(int fd, const char* name, std::vector<char>& value)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t want = ::fgetxattr(fd, name, nullptr, 0);
        if (want < 0)
            return errno;
        value.resize(static_cast<std::size_t>(want));
        if (want == 0)
            return 0;
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE && errno != EIO)
            return errno;
    }
    return EIO;
}

int ListXattr(int fd, std::vector<char>& names)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t want = ::flistxattr(fd, nullptr, 0);
        if (want < 0)
            return errno;
        names.resize(static_cast<std::size_t>(want));
        if (want == 0)
            return 0;
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE && errno != EIO)
            return errno;
    }
    return EIO;
}

enum class Streams {
    None,
    Some,
    Hidden
};

// With streams_interface=none ntfs-3g shows nothing of the streams; then the
// volume itself is read (as far as the user may read the device or image
// under the mount): the file's MFT record, found from the boot sector and
// $MFT's own record, lists every attribute, named data streams among them.
// Whatever does not look exactly as expected counts as "cannot tell".

std::uint16_t Le16(const unsigned char* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t Le32(const unsigned char* p) noexcept
{
    return static_cast<std::uint32_t>(Le16(p)) | static_cast<std::uint32_t>(Le16(p + 2)) << 16;
}

std::uint64_t Le64(const unsigned char* p) noexcept
{
    return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

constexpr std::uint32_t kAttrStandardInformation = 0x10;
constexpr std::uint32_t kAttrList = 0x20;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrEnd = 0xffffffff;

// The device or image under the FUSE mount that dev belongs to, as the mount
// table names it ("" when none is found).
std::string MountSource(dev_t dev)
{
    const std::string table = ReadSmallFile("/proc/self/mountinfo");
    const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::size_t at = 0;
    while (at < table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        std::istringstream line(table.substr(at, end - at));
        at = end + 1;
        std::string mountId, parentId, devId, field;
        if (!(line >> mountId >> parentId >> devId) || devId != id)
            continue;
        while (line >> field && field != "-") {
        }
        std::string type, source;
        if (!(line >> type >> source) || type.rfind("fuse", 0) != 0)
            continue;
        // The table writes space, tab, newline and backslash as octal escapes.
        std::string plain;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] == '\\' && i + 3 < source.size()) {
                plain += static_cast<char>(std::strtol(source.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                plain += source[i];
            }
        }
        return plain;
    }
    return {};
}

bool ReadExactly(int fd, unsigned char* buffer, std::size_t n, std::uint64_t pos)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        pos += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Undoes the update sequence of an MFT record read whole: the last two bytes
// of each 512-byte stride must hold the sequence number and get back what it
// stands for. False for anything else (a record being written as we read, say).
bool FixUp(std::vector<unsigned char>& record)
{
    constexpr std::size_t kStride = 512;
    if (record.size() < 48 || std::memcmp(record.data(), "FILE", 4) != 0)
        return false;
    const std::size_t offset = Le16(record.data() + 4);
    const std::size_t count = Le16(record.data() + 6);
    if (count < 2 || (count - 1) * kStride != record.size() || offset + 2 * count > record.size())
        return false;
    const std::uint16_t number = Le16(record.data() + offset);
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t end = i * kStride - 2;
        if (Le16(record.data() + end) != number)
            return false;
        record[end] = record[offset + 2 * i];
        record[end + 1] = record[offset + 2 * i + 1];
    }
    return true;
}

// Each attribute of a fixed-up record: visit(attribute, length, type) true
// goes on. False when the record is malformed.
template <typename Visit>
bool EachAttribute(const std::vector<unsigned char>& record, Visit visit)
{
    std::size_t at = Le16(record.data() + 0x14);
    while (at + 8 <= record.size()) {
        const std::uint32_t type = Le32(record.data() + at);
        if (type == kAttrEnd)
            return true;
        const std::size_t length = Le32(record.data() + at + 4);
        if (length < 24 || at + length > record.size())
            return false;
        if (!visit(record.data() + at, length, type))
            return true;
        at += length;
    }
    return false;
}

struct Run {
    std::uint64_t vcn = 0;
    std::int64_t lcn = -1; // -1: a hole
    std::uint64_t length = 0;
};

// The runs of a non-resident attribute (its mapping pairs).
bool RunsOf(const unsigned char* attribute, std::size_t length, std::vector<Run>& runs)
{
    if (attribute[8] == 0 || length < 0x40)
        return false;
    std::size_t at = Le16(attribute + 0x20);
    std::uint64_t vcn = Le64(attribute + 0x10);
    std::int64_t lcn = 0;
    while (at < length && attribute[at] != 0) {
        const unsigned lengthBytes = attribute[at] & 0xf;
        const unsigned offsetBytes = attribute[at] >> 4;
        ++at;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + lengthBytes + offsetBytes > length)
            return false;
        std::uint64_t count = 0;
        for (unsigned i = 0; i < lengthBytes; ++i)
            count |= static_cast<std::uint64_t>(attribute[at + i]) << (8 * i);
        at += lengthBytes;
        Run run{vcn, -1, count};
        if (offsetBytes > 0) {
            std::uint64_t delta = 0;
            for (unsigned i = 0; i < offsetBytes; ++i)
                delta |= static_cast<std::uint64_t>(attribute[at + i]) << (8 * i);
            if (offsetBytes < 8 && (attribute[at + offsetBytes - 1] & 0x80))
                delta |= ~std::uint64_t{0} << (8 * offsetBytes); // negative: sign extended
            lcn += static_cast<std::int64_t>(delta);
            if (lcn < 0)
                return false;
            run.lcn = lcn;
        }
        at += offsetBytes;
        runs.push_back(run);
        vcn += count;
    }
    return !runs.empty();
}

Streams StreamsOnDisk(int fd, const struct stat& st)
{
    const std::string source = MountSource(st.st_dev);
    const UniqueFd volume(source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!volume)
        return Streams::Hidden;
    unsigned char boot[512];
    if (!ReadExactly(volume.get(), boot, sizeof boot, 0) || std::memcmp(boot + 3, "NTFS    ", 8) != 0)
        return Streams::Hidden;
    const std::size_t sectorSize = Le16(boot + 0x0b);
    if (sectorSize < 256 || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0)
        return Streams::Hidden;
    const unsigned perCluster = boot[0x0d];
    const auto perRecord = static_cast<std::int8_t>(boot[0x40]);
    // Above 0x80 and below 0 the two counts are powers of two given by their exponent.
    if ((perCluster > 0x80 && 256 - perCluster > 21) || perRecord < -16 || perRecord == 0)
        return Streams::Hidden;
    const std::uint64_t clusterSize =
        perCluster <= 0x80 ? std::uint64_t{perCluster} * sectorSize : std::uint64_t{1} << (256 - perCluster);
    const std::uint64_t recordSize =
        perRecord > 0 ? static_cast<std::uint64_t>(perRecord) * clusterSize : std::uint64_t{1} << -perRecord;
    if (clusterSize == 0 || clusterSize > (std::uint64_t{2} << 20) || recordSize < 512 || recordSize > 65536 ||
        recordSize % sectorSize != 0)
        return Streams::Hidden;

    // $MFT's own record, first in the table, says where the rest of the table lies.
    std::vector<unsigned char> record(static_cast<std::size_t>(recordSize));
    if (!ReadExactly(volume.get(), record.data(), record.size(), Le64(boot + 0x30) * clusterSize) || !FixUp(record))
        return Streams::Hidden;
    std::vector<Run> table;
    if (!EachAttribute(record,
                       [&](const unsigned char* a, std::size_t length, std::uint32_t type) {
                           if (type != kAttrData || a[9] != 0)
                               return true;
                           if (!RunsOf(a, length, table))
                               table.clear();
                           return false;
                       }) ||
        table.empty())
        return Streams::Hidden;
    // The file's record, cluster by cluster through the runs.
    const std::uint64_t offset = static_cast<std::uint64_t>(st.st_ino) * recordSize;
    for (std::uint64_t done = 0; done < recordSize;) {
        const std::uint64_t vcn = (offset + done) / clusterSize;
        const std::uint64_t within = (offset + done) % clusterSize;
        const auto run = std::find_if(table.begin(), table.end(),
                                      [vcn](const Run& r) { return vcn >= r.vcn && vcn - r.vcn < r.length; });
        if (run == table.end() || run->lcn < 0)
            return Streams::Hidden;
        const std::uint64_t n = std::min(clusterSize - within, recordSize - done);
        const std::uint64_t at = (static_cast<std::uint64_t>(run->lcn) + (vcn - run->vcn)) * clusterSize + within;
        if (!ReadExactly(volume.get(), record.data() + done, static_cast<std::size_t>(n), at))
            return Streams::Hidden;
        done += n;
    }
    // In use, a base record, and the file's own: its creation time as
    // ntfs-3g reports it.
    unsigned char times[32];
    if (!FixUp(record) || (Le16(record.data() + 0x16) & 1) == 0 || Le64(record.data() + 0x20) != 0 ||
        ::fgetxattr(fd, kNtfsTimesName, times, sizeof times) < 8)
        return Streams::Hidden;
    bool ours = false;
    bool streams = false;
    bool unknown = false;
    const bool wellFormed = EachAttribute(record, [&](const unsigned char* a, std::size_t length, std::uint32_t type) {
        if (type == kAttrStandardInformation && a[8] == 0) {
            const std::size_t value = Le16(a + 0x14);
            ours = value + 8 <= length && std::memcmp(a + value, times, 8) == 0;
        } else if (type == kAttrData && a[9] != 0) {
            streams = true;
        } else if (type == kAttrList) {
            // Attributes kept in further records are listed here; a list
            // that is itself out of the record is not read.
            if (a[8] != 0) {
                unknown = true;
                return true;
            }
            const std::size_t value = Le16(a + 0x14);
            const std::size_t size = Le32(a + 0x10);
            if (value + size > length) {
                unknown = true;
                return true;
            }
            for (std::size_t at = 0; at + 26 <= size;) {
                const std::size_t entry = Le16(a + value + at + 4);
                if (entry < 26)
                    break;
                if (Le32(a + value + at) == kAttrData && a[value + at + 6] != 0)
                    streams = true;
                at += entry;
            }
        }
        return true;
    });
    if (!wellFormed || !ours)
        return Streams::Hidden;
    if (streams)
        return Streams::Some;
    return unknown ? Streams::Hidden : Streams::None;
}

// ntfs-3g shows alternate data streams in one of three ways, chosen at mount
// time: with streams_interface=windows as "file:stream" names, listed in the
// attribute "ntfs.streams.list"; with the default xattr interface as "user."
// attributes; with none not at all, and then the volume is asked.
Streams FindStreams(int fd)
{
    std::vector<char> list;
    if (ReadXattr(fd, kStreamsListName, list) == 0)
        return std::any_of(list.begin(), list.end(), [](char c) { return c != 0; }) ? Streams::Some : Streams::None;
    std::vector<char> names;
    if (ListXattr(fd, names) == 0) {
        for (std::size_t pos = 0; pos < names.size();) {
            const char* entry = names.data() + pos;
            if (std::strncmp(entry, "user.", 5) == 0)
                return Streams::Some;
            pos += std::strlen(entry) + 1;
        }
        // No stream listed: the xattr interface answers "no such attribute"
        // for a stream that is not there; without it the "user." names are
        // not served at all and an empty list proves nothing.
        std::vector<char> probe;
        const int err = ReadXattr(fd, "user.densora-probe", probe);
        if (err == ENODATA)
            return Streams::None;
        if (err == 0)
            return Streams::Some;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Streams::Hidden;
    return StreamsOnDisk(fd, st);
}

// What the checks compare: which inode, and whether anything about its data
// or its metadata moved. Asked of ntfs-3g itself, never of the kernel's
// cache of attributes.
struct Ident {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned nlink = 0;
    struct statx_timestamp mtime {};
    struct statx_timestamp ctime {};
};

bool SameTime(const struct statx_timestamp& a, const struct statx_timestamp& b) noexcept
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same inode, with the same data: size and modification time.
bool SameData(const Ident& a, const Ident& b) noexcept
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime);
}

// ... and not touched in any other way either (owner, mode, links).
bool Unchanged(const Ident& a, const Ident& b) noexcept
{
    return SameData(a, b) && SameTime(a.ctime, b.ctime) && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
           a.nlink == b.nlink;
}

// 0 or the errno.
int IdentOf(int dirFd, const char* name, Ident& out)
{
    struct statx sx {};
    const int flags = (name[0] ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_STATX_FORCE_SYNC;
    if (::statx(dirFd, name, flags, STATX_BASIC_STATS, &sx) != 0)
        return errno;
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.ino = static_cast<ino_t>(sx.stx_ino);
    out.size = static_cast<off_t>(sx.stx_size);
    out.mode = sx.stx_mode;
    out.uid = sx.stx_uid;
    out.gid = sx.stx_gid;
    out.nlink = sx.stx_nlink;
    out.mtime = sx.stx_mtime;
    out.ctime = sx.stx_ctime;
    return 0;
}

int IdentOf(int fd, Ident& out)
{
    return IdentOf(fd, "", out);
}

// FNV-1a, the same sum over source and copy.
void Fnv(std::uint64_t& h, const char* data, std::size_t n) noexcept
{
    // Works byte by byte with the state in h, so the sum does not depend on how the reads were
    // split: source and copy may arrive in pieces of different lengths and still agree.
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
}

bool AllZero(const char* data, std::size_t n) noexcept
{
    return std::all_of(data, data + n, [](char c) { return c == 0; });
}

// pwrite may take fewer bytes than asked, so this advances through the data until nothing is left.
// On false errno is that of the failed write, which the caller turns into a status.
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

// A write lease is granted only while no one else has the file open or
// mapped; while it is held, whoever opens the file waits for us (up to the
// kernel's lease-break time) and the lease shows it, so we can step back
// before they are let in. ntfs-3g files take one through FUSE; the caller
// has SIGIO, which announces the break, ignored.
class Lease final {
public:
    explicit Lease(int fd) noexcept : fd_(fd)
    {
        held_ = ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
        error_ = held_ ? 0 : errno;
    }
    ~Lease() { Release(); }
    void Release() noexcept
    {
        if (held_)
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        held_ = false;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    [[nodiscard]] bool Held() const noexcept { return held_; }
    // Refused because someone else has the file open or mapped.
    [[nodiscard]] bool Busy() const noexcept { return error_ == EAGAIN || error_ == EBUSY; }
    // False once someone else asked for the file.
    [[nodiscard]] bool Unbroken() const noexcept { return held_ && ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

private:
    int fd_;
    bool held_ = false;
    int error_ = 0;
};

// Copies all data, leaving runs of zero blocks as holes; sums what it read.
// Stops (EBUSY) as soon as someone else asks for the file.
bool CopyData(int from, int to, off_t size, std::uint64_t& sum, const Lease& lease)
{
    std::vector<char> buffer(kCopyChunk);
    for (off_t pos = 0; pos < size;) {
        if (lease.Held() && !lease.Unbroken()) {
            errno = EBUSY;
            return false;
        }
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

// The same sum read back from the copy; stops (EBUSY) as soon as someone
// else asks for the original, who would otherwise wait for the whole read.
bool SumOf(int fd, off_t size, std::uint64_t& sum, const Lease& lease)
{
    std::vector<char> buffer(kCopyChunk);
    off_t pos = 0;
    while (pos < size) {
        if (lease.Held() && !lease.Unbroken()) {
            errno = EBUSY;
            return false;
        }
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

// Removes everything below the open folder fd (which stays), never leaving
// the file system it is on nor following a link; adds what it freed to bytes.
// 0 or the first errno.
int EmptyFolder(int fd, dev_t dev, std::int64_t& bytes, int depth)
{
    if (depth > 64)
        return ELOOP;
    std::vector<std::string> names;
    {
        DirReader reader(fd);
        DirEntry e;
        while (reader.Next(e))
            names.emplace_back(e.name);
        if (reader.error() != 0)
            return reader.error();
    }
    int first = 0;
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && first == 0)
                first = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {
                if (first == 0)
                    first = EXDEV; // something is mounted in it: not ours to clear
                continue;
            }
            const UniqueFd sub(OpenDirectory(fd, n.c_str()));
            int err = sub ? EmptyFolder(sub.get(), dev, bytes, depth + 1) : errno;
            if (err == 0 && ::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0)
                err = errno;
            if (err != 0 && first == 0)
                first = err;
            continue;
        }
        if (::unlinkat(fd, n.c_str(), 0) != 0) {
            if (errno != ENOENT && first == 0)
                first = errno;
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink <= 1)
            bytes += st.st_size;
    }
    return first;
}

// A fresh folder beside the file with the asked compression bit: whatever is
// created in it is written by ntfs-3g in that state. Its name says who made
// it, so that a later run can tell it from one still in use once its maker
// is gone; it is removed, with whatever is left in it, when the rewrite ends.
class StagingFolder final {
public:
    StagingFolder(int dirFd, bool compress) : dirFd_(dirFd)
    {
        const std::string boot = BootMark();
        const unsigned long long start = ProcessStartTime(::getpid());
        if (boot.empty() || start == 0) {
            errno = ENOENT; // no /proc to name the owner by
            return;
        }
        for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
            char name[96];
            std::snprintf(name, sizeof name, "%s%s-%ld-%llu-%08x", kStagingPrefix, boot.c_str(),
                          static_cast<long>(::getpid()), start, StagingTag());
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
        if (name_.empty())
            return;
        int err = 0;
        if (fd_) {
            struct stat st {};
            std::int64_t bytes = 0;
            err = ::fstat(fd_.get(), &st) == 0 ? EmptyFolder(fd_.get(), st.st_dev, bytes, 0) : errno;
            fd_.reset();
        }
        if (err == 0 && ::unlinkat(dirFd_, name_.c_str(), AT_REMOVEDIR) != 0)
            err = errno;
        if (err != 0)
            std::fprintf(stderr, "densora: cannot remove the folder %s left by a rewrite: %s\n", name_.c_str(),
                         std::strerror(err));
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

// compress: the copy is written compressed, so running out of room is the
// volume being full; a plain copy needs room for the data uncompressed.
CompressionStatus StatusOf(int err, bool compress)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return compress ? CompressionStatus::VolumeFull : CompressionStatus::NoSpace; // the original is whole
    case EROFS:
        return CompressionStatus::ReadOnlyMount;
    case EACCES:
    case EPERM:
        return CompressionStatus::PermissionDenied;
    case EMFILE:
    case ENFILE:
        return CompressionStatus::TooManyOpenFiles;
    case EBUSY:
        return CompressionStatus::InUse;
    default:
        return CompressionStatus::Failed;
    }
}

bool IsPid(const char* name, long& pid) noexcept
{
    char* end = nullptr;
    pid = std::strtol(name, &end, 10);
    return end && end != name && *end == '\0' && pid > 0;
}

// Whether one of the process' mappings (its maps file, opened as mapsFd) is of
// the inode, whatever its protection: a shared writable one writes to it with
// no descriptor open.
bool MapsInode(int mapsFd, unsigned devMajor, unsigned devMinor, ino_t ino)
{
    std::vector<char> buffer(64 << 10);
    std::string line;
    const auto matches = [&](const std::string& l) {
        // start-end perms offset major:minor inode path
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        return std::sscanf(l.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode == ino &&
               major == devMajor && minor == devMinor;
    };
    for (;;) {
        const ssize_t n = ::read(mapsFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c != '\n') {
                line += c;
                continue;
            }
            if (matches(line))
                return true;
            line.clear();
        }
    }
    return !line.empty() && matches(line);
}

// Two names change places at once (renameat2 with RENAME_EXCHANGE), or a
// test's stand-in for a file system that has it. ntfs-3g through FUSE answers
// EINVAL so far; the caller falls back then.
int Exchange(const CompressionOptions& options, int fromDir, const char* from, int toDir, const char* to)
{
    if (options.ntfsExchange)
        return options.ntfsExchange(fromDir, from, toDir, to);
    return ::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}

// Puts the original back in the place of the copy, which has just taken it:
// `held`, an entry of the staging folder, holds it (the second name kept
// through a rename, or what an exchange brought out), and goes back by the
// same means, as long as the name still holds the copy. When someone has put
// something else there meanwhile, the original is kept beside it under a
// name of its own rather than lost.
void PutBack(int stagingFd, const char* held, int dirFd, const char* name, const Ident& copy, bool exchanged,
             const CompressionOptions& options)
{
    Ident there;
    if (IdentOf(dirFd, name, there) == 0 && there.dev == copy.dev && there.ino == copy.ino) {
        const int back =
            exchanged ? Exchange(options, stagingFd, held, dirFd, name) : ::renameat(stagingFd, held, dirFd, name);
        if (back == 0)
            return;
    }
    for (int i = 0; i < 100; ++i) {
        // Built piece by piece: a concatenation in one expression draws a
        // false overlap warning from an optimised build.
        std::string aside = name;
        aside += ".densora-kept";
        if (i > 0) {
            aside += '-';
            aside += std::to_string(i);
        }
        if (::linkat(stagingFd, held, dirFd, aside.c_str(), 0) == 0) {
            std::fprintf(stderr, "densora: %s changed while being compressed; its former contents are kept as %s\n",
                         name, aside.c_str());
            return;
        }
        if (errno != EEXIST)
            break;
    }
    std::fprintf(stderr, "densora: %s changed while being compressed and its former contents could not be kept: %s\n",
                 name, std::strerror(errno));
}

// The rename is durable once the folder is written out.
CompressionStatus Settled(int dirFd)
{
    if (::fsync(dirFd) != 0 && errno != EINVAL && errno != EBADF)
        return CompressionStatus::Failed;
    return CompressionStatus::Done;
}

} // namespace

bool IsStagingFolderName(const char* name) noexcept
{
    StagingOwner owner;
    return ParseStagingName(name, owner);
}

void StagingSweep::Add(const StagingSweep& other) noexcept
{
    removed += other.removed;
    bytes += other.bytes;
    live += other.live;
    failed += other.failed;
    if (other.lastError != 0)
        lastError = other.lastError;
}

std::string StagingSweep::Note() const
{
    std::string note;
    if (removed > 0) {
        note += "removed ";
        note += std::to_string(removed);
        note += removed == 1 ? " folder" : " folders";
        note += " left by an interrupted ntfs-3g rewrite (";
        note += std::to_string(bytes);
        note += " bytes)";
    }
    if (failed > 0) {
        if (!note.empty())
            note += "; ";
        note += std::to_string(failed);
        note += failed == 1 ? " folder" : " folders";
        note += " left by an interrupted ntfs-3g rewrite could not be removed: ";
        note += std::strerror(lastError);
    }
    return note;
}

StagingSweep RemoveStaleStagingFolder(int dirFd, const char* name)
{
    StagingSweep sweep;
    StagingOwner owner;
    if (!ParseStagingName(name, owner))
        return sweep;
    if (OwnerRuns(owner)) {
        ++sweep.live;
        return sweep;
    }
    int err = 0;
    {
        const UniqueFd fd(OpenDirectory(dirFd, name));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            err = errno;
        else
            err = EmptyFolder(fd.get(), st.st_dev, sweep.bytes, 0);
    }
    if (err == 0 && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        err = errno;
    if (err == ENOENT) // another run cleared it first
        return sweep;
    if (err != 0) {
        ++sweep.failed;
        sweep.lastError = err;
        return sweep;
    }
    ++sweep.removed;
    return sweep;
}

StagingSweep SweepStagingFolders(int folderFd)
{
    StagingSweep sweep;
    std::vector<std::string> names;
    {
        DirReader reader(folderFd);
        DirEntry e;
        while (reader.Next(e))
            if ((e.type == DT_DIR || e.type == DT_UNKNOWN) && IsStagingFolderName(e.name))
                names.emplace_back(e.name);
        if (reader.error() != 0) {
            ++sweep.failed;
            sweep.lastError = reader.error();
        }
    }
    for (const std::string& n : names)
        sweep.Add(RemoveStaleStagingFolder(folderFd, n.c_str()));
    return sweep;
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
        long pid = 0;
        if (!IsPid(p.name, pid) || pid == self)
            continue;
        const std::string fdDir = std::string(p.name) + "/fd";
        const UniqueFd fds(::openat(proc.get(), fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds) {
            DirReader reader(fds.get());
            DirEntry e;
            while (reader.Next(e)) {
                struct stat st {};
                if (::fstatat(fds.get(), e.name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino)
                    return true;
            }
        }
        const std::string mapsPath = std::string(p.name) + "/maps";
        const UniqueFd maps(::openat(proc.get(), mapsPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (maps && MapsInode(maps.get(), major(dev), minor(dev), ino))
            return true;
    }
    return false;
}

// Is anyone else at the file? With the lease held: has anyone asked to open
// it since; without one (the user neither owns the file nor may take leases):
// a look through /proc, which sees only the processes the user may look at.
bool Disturbed(const Lease& lease, const Ident& file)
{
    return lease.Held() ? !lease.Unbroken() : OpenByAnotherProcess(file.dev, file.ino);
}

CompressionStatus RewriteNtfsFile(UniqueFd file, int dirFd, const char* name, const struct stat& st,
                                  std::uint32_t attrib, const CompressionOptions& options)
{
    const int fd = file.get();
    const bool compress = !options.decompress;
    if (attrib & kNtfsReparsePoint)
        return CompressionStatus::ReparsePoint;
    if (st.st_nlink > 1)
        return CompressionStatus::HardLinks;
    Ident now;
    if (IdentOf(fd, now) != 0)
        return CompressionStatus::Failed;
    if (now.ino != st.st_ino || now.dev != st.st_dev || !S_ISREG(now.mode))
        return CompressionStatus::Changed;
    if (now.nlink > 1)
        return CompressionStatus::HardLinks;
    switch (FindStreams(fd)) {
    case Streams::Some:
        return CompressionStatus::Streams;
    case Streams::Hidden:
        return CompressionStatus::StreamsHidden;
    case Streams::None:
        break;
    }
    Lease lease(fd);
    if (lease.Busy())
        return CompressionStatus::InUse;
    if (Disturbed(lease, now))
        return CompressionStatus::InUse;
    // Who may read the file: the whole descriptor goes over, so that owner,
    // group, mode and every ACL entry stay exactly as they were whatever
    // the mount's permission options are now or later.
    std::vector<char> security;
    if (ReadXattr(fd, kSecurityName, security) != 0 || security.empty())
        return CompressionStatus::PermissionsNotCarried;
    std::vector<char> posixAcl;
    const int aclErr = ReadXattr(fd, kPosixAclName, posixAcl);
    const bool hasPosixAcl = aclErr == 0;
    if (aclErr != 0 && aclErr != ENODATA && aclErr != ENOTSUP)
        return CompressionStatus::PermissionsNotCarried;
    unsigned char times[32];
    const ssize_t timesLength = ::fgetxattr(fd, kNtfsTimesName, times, sizeof times);

    const StagingFolder staging(dirFd, compress);
    if (!staging.Ready())
        return staging.Fd() < 0 ? StatusOf(errno, compress) : CompressionStatus::Unsupported;
    // On every way out the lease goes and the original is closed before the
    // staging folder is cleared: ntfs-3g keeps an open file that loses its
    // last name as a hidden one in its folder until it is closed, which
    // would keep the folder from going.
    struct LetGo {
        Lease& lease;
        UniqueFd& file;
        ~LetGo()
        {
            lease.Release();
            file.reset();
        }
    } letGo{lease, file};
    // Every way out from here removes the staging folder and all in it; the
    // copy leaves it only by taking the original's place.
    UniqueFd to(::openat(staging.Fd(), kCopyName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to)
        return StatusOf(errno, compress);
    std::uint64_t sourceSum = 14695981039346656037ull;
    if (!CopyData(fd, to.get(), now.size, sourceSum, lease) || ::fsync(to.get()) != 0)
        return StatusOf(errno, compress);
    // The attribute word: everything but the compression bit, which the folder gave.
    const auto newAttrib = ReadNtfsAttrib(to.get());
    if (!newAttrib || ((*newAttrib & kNtfsCompressed) != 0) != compress)
        return CompressionStatus::Unsupported;
    const std::uint32_t carried =
        (attrib & ~(kNtfsCompressed | kNtfsSparse)) | (*newAttrib & (kNtfsCompressed | kNtfsSparse));
    if (carried != *newAttrib && !WriteNtfsAttrib(to.get(), carried))
        return StatusOf(errno, compress);
    // The times once the data and the attribute word are written, which
    // would move them again; the security descriptor after them, since a
    // descriptor naming another owner (a file someone shares for writing)
    // leaves us no right to set them. It moves the change time only.
    if (timesLength > 0 && ::fsetxattr(to.get(), kNtfsTimesName, times, static_cast<std::size_t>(timesLength), 0) != 0)
        return StatusOf(errno, compress);
    const struct timespec posixTimes[2] = {{static_cast<time_t>(st.st_atim.tv_sec), st.st_atim.tv_nsec},
                                           {static_cast<time_t>(now.mtime.tv_sec), now.mtime.tv_nsec}};
    if (::futimens(to.get(), posixTimes) != 0)
        return StatusOf(errno, compress);
    if (::fsetxattr(to.get(), kSecurityName, security.data(), security.size(), 0) != 0)
        return CompressionStatus::PermissionsNotCarried;
    if (::fsync(to.get()) != 0)
        return StatusOf(errno, compress);

    // The copy as it reads back from the volume, against what the original
    // held, and who may read it, against who might read the original.
    std::uint64_t copySum = 14695981039346656037ull;
    const UniqueFd check(::openat(staging.Fd(), kCopyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!check)
        return StatusOf(errno, compress);
    if (!SumOf(check.get(), now.size, copySum, lease))
        return errno == EBUSY ? CompressionStatus::InUse : CompressionStatus::Failed;
    if (copySum != sourceSum)
        return CompressionStatus::Failed;
    std::vector<char> copySecurity;
    std::vector<char> copyAcl;
    Ident copy;
    if (ReadXattr(check.get(), kSecurityName, copySecurity) != 0 || copySecurity != security ||
        (hasPosixAcl && (ReadXattr(check.get(), kPosixAclName, copyAcl) != 0 || copyAcl != posixAcl)) ||
        IdentOf(check.get(), copy) != 0 || copy.mode != now.mode || copy.uid != now.uid || copy.gid != now.gid)
        return CompressionStatus::PermissionsNotCarried;
    if (!SameTime(copy.mtime, now.mtime))
        return CompressionStatus::Failed; // the modification time did not come through

    if (options.afterNtfsCopy)
        options.afterNtfsCopy(dirFd, name);

    // The original must be just as it was copied, still under its name and
    // held by no one else: a program that replaced or deleted it, wrote to
    // it, or holds it open or mapped to write later would lose its work to
    // the copy. The slow look through /proc first, the quick ones last.
    if (Disturbed(lease, now))
        return CompressionStatus::InUse;
    Ident still;
    if (IdentOf(fd, still) != 0 || !Unchanged(still, now))
        return CompressionStatus::Changed;
    Ident named;
    if (IdentOf(dirFd, name, named) != 0 || !Unchanged(named, now))
        return CompressionStatus::Changed;
    if (options.beforeNtfsRename)
        options.beforeNtfsRename(dirFd, name);
    // Where the file system can exchange two names, the copy and whatever
    // the name holds change places at once, and what came out is looked at:
    // anything but the original as it was checked goes straight back.
    if (Exchange(options, staging.Fd(), kCopyName, dirFd, name) == 0) {
        Ident out;
        const bool same = IdentOf(staging.Fd(), kCopyName, out) == 0 && SameData(out, still);
        if (!same || Disturbed(lease, now)) {
            PutBack(staging.Fd(), kCopyName, dirFd, name, copy, true, options);
            return same ? CompressionStatus::InUse : CompressionStatus::Changed;
        }
        return Settled(dirFd);
    }
    if (errno == ENOENT)
        return CompressionStatus::Changed; // the name is gone
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return StatusOf(errno, compress);
    // No exchange (ntfs-3g so far), nor a rename that refuses to replace:
    // between the last look at the name and the rename a program could
    // still put something else there. A second name for the original in
    // the staging folder holds on to it through the rename, so that whatever
    // was written to it meanwhile, or whoever opened it, is seen afterwards
    // and the original put back.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const bool kept = ::linkat(AT_FDCWD, self, staging.Fd(), kKeptName, AT_SYMLINK_FOLLOW) == 0;
    if (IdentOf(dirFd, name, named) != 0 || named.ino != now.ino || named.dev != now.dev)
        return CompressionStatus::Changed;
    if (::renameat(staging.Fd(), kCopyName, dirFd, name) != 0)
        return StatusOf(errno, compress);
    if (kept) {
        Ident after;
        // Someone who opened the original meanwhile still waits for the
        // lease, so it is back under its name before they are let in.
        const bool same = IdentOf(fd, after) == 0 && SameData(after, still);
        if (!same || Disturbed(lease, now)) {
            PutBack(staging.Fd(), kKeptName, dirFd, name, copy, false, options);
            return same ? CompressionStatus::InUse : CompressionStatus::Changed;
        }
    }
    return Settled(dirFd);
}

} // namespace densora::platform
