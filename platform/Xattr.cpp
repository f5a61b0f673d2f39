#include "platform/Xattr.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace densora::platform {

namespace {
constexpr const char* kNtfsAttribName = "system.ntfs_attrib";
constexpr const char* kBtrfsCompressionName = "btrfs.compression";

std::optional<std::uint32_t> DecodeAttrib(const unsigned char* bytes, ssize_t n) noexcept
{
    // A failed call gives -1 and lands here too, so errors and short values share one exit.
    if (n < 4)
        return std::nullopt;
    // Little-endian on disk and on the wire, whatever the host order.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
} // namespace

std::optional<std::uint32_t> ReadNtfsAttrib(int fd) noexcept
{
    unsigned char bytes[8];
    return DecodeAttrib(bytes, ::fgetxattr(fd, kNtfsAttribName, bytes, sizeof bytes));
}

std::optional<std::uint32_t> ReadNtfsAttribOfPath(const char* path) noexcept
{
    unsigned char bytes[8];
    return DecodeAttrib(bytes, ::getxattr(path, kNtfsAttribName, bytes, sizeof bytes));
}

bool WriteNtfsAttrib(int fd, std::uint32_t attrib) noexcept
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(attrib), static_cast<unsigned char>(attrib >> 8),
                                    static_cast<unsigned char>(attrib >> 16), static_cast<unsigned char>(attrib >> 24)};
    return ::fsetxattr(fd, kNtfsAttribName, bytes, sizeof bytes, 0) == 0;
}

bool HasBtrfsCompressionProperty(int fd) noexcept
{
    char value[32];
    // The kernel adds no terminator, so one byte is kept back for it. A value longer than 31 bytes
    // makes the call fail and counts as no property.
    const ssize_t n = ::fgetxattr(fd, kBtrfsCompressionName, value, sizeof value - 1);
    if (n <= 0)
        return false;
    value[n] = '\0';
    return std::strcmp(value, "none") != 0 && std::strcmp(value, "no") != 0;
}

bool SetBtrfsCompressionProperty(int fd, const char* value) noexcept
{
    // The length leaves out the terminating zero, so only the text itself is stored.
    return ::fsetxattr(fd, kBtrfsCompressionName, value, std::strlen(value), 0) == 0;
}

bool ReadInodeFlags(int fd, unsigned& flags) noexcept
{
    // The kernel reads and writes an int whatever the ioctl's declared type says.
    int raw = 0;
    // On failure flags keeps the caller's value.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) != 0)
        return false;
    flags = static_cast<unsigned>(raw);
    return true;
}

} // namespace densora::platform
