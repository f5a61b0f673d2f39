#include "support/DiskFixtures.h"

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace densora::test {

namespace {
bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

bool WriteCompressibleFile(const std::string& path, std::uint64_t bytes)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    std::string block;
    for (int line = 0; block.size() < 65536; ++line)
        block += "Densora measures folders, line " + std::to_string(line % 100) + " of a very repetitive text.\n";
    block.resize(65536);
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        if (!WriteAll(fd.get(), block.data(), n))
            return false;
        done += n;
    }
    return true;
}

bool WriteIncompressibleFile(const std::string& path, std::uint64_t bytes, std::uint32_t seed)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
    std::vector<char> block(65536);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& c : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state >> 24);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        if (!WriteAll(fd.get(), block.data(), n))
            return false;
        done += n;
    }
    return true;
}

bool WriteSparseFile(const std::string& path, std::uint64_t length)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd || length < 4096 || ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
        return false;
    const std::string tail(4096, 'x');
    return ::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(length - tail.size())) ==
           static_cast<ssize_t>(tail.size());
}

std::uint64_t ContentChecksum(const std::string& path)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 0x100000001B3ULL;
        }
    }
    return n < 0 ? 0 : hash;
}

std::int64_t MeasuredSizeOnDisk(const std::string& path)
{
    const platform::UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), NameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    platform::SizeOnDiskReader reader;
    return reader.SizeOnDisk(dir.get(), NameOf(path).c_str(), st);
}

std::int64_t BlocksSizeOnDisk(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace densora::test
