/*
 * Makes test files of chosen content and reads back checksums, text and sizes on disk. The writers
 * replace an existing file and return false at the first step that fails, which can leave a
 * partial file. The size on disk comes by three routes: the platform layer's measurement, a sum
 * over btrfs' tree dump, and st_blocks. All three give -1 on failure, so that 0 stays a real
 * result.
 */
#include "support/DiskFixtures.h"

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "support/LoopMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

namespace densora::test {

namespace {
// A short write is not a failure: if 40000 of 65536 bytes are taken, the loop moves on and writes
// the other 25536.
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
        // The last round is cut to what is left: 100000 bytes go out as 65536 and then 34464. Zero
        // bytes leave an empty file and count as success.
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
    // The shifts below never leave a state of zero, so the start must not be zero. The 32-bit seed
    // changes only the lower half of the constant; the upper half keeps the state non-zero for
    // every seed.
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
    // A shorter length has no room for the 4096-byte tail, and the subtraction that gives its
    // offset would wrap around.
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
            // Where char is signed, a byte of 0x80 or more would sign-extend without the cast and
            // flip the upper bits of the hash as well.
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 0x100000001B3ULL;
        }
    }
    // An empty file gives the starting value, not 0, so it differs from a failed read.
    return n < 0 ? 0 : hash;
}

std::map<std::string, std::uint64_t> ContentChecksums(const std::vector<std::string>& paths)
{
    std::map<std::string, std::uint64_t> sums;
    for (const auto& p : paths)
        sums[p] = ContentChecksum(p);
    return sums;
}

std::int64_t MeasuredSizeOnDisk(const std::string& path)
{
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    return platform::MeasureFile(path, size, onDisk) ? onDisk : -1;
}

std::int64_t DumpedBtrfsDiskBytes(const std::string& image, const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    std::string dump;
    if (RunProgram({"btrfs", "inspect-internal", "dump-tree", "-t", "5", image}, &dump) != 0)
        return -1;
    // Items look like:
    //   item 7 key (257 EXTENT_DATA 0) itemoff 15765 itemsize 53
    //           extent data disk byte 63963136 nr 4096
    //   item 9 key (258 EXTENT_DATA 0) itemoff 10976 itemsize 41
    //           inline extent data size 20 ram_bytes 1800 compression 3 (zstd)
    const std::string ours = "key (" + std::to_string(st.st_ino) + " EXTENT_DATA ";
    // Keyed by start, so an extent that several items refer to counts once: two items at 63963136
    // with nr 4096 add 4096, not 8192.
    std::map<unsigned long long, unsigned long long> extents; // disk byte -> disk bytes
    std::int64_t inlineBytes = 0;
    bool inItem = false;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        // Each key line ends the previous item. The parenthesis and the spaces in the pattern pin
        // the inode number: 257 matches neither 1257 nor 2570.
        if (line.find(" key (") != std::string::npos) {
            inItem = line.find(ours) != std::string::npos;
            continue;
        }
        if (!inItem)
            continue;
        unsigned long long a = 0;
        unsigned long long b = 0;
        if (const auto at = line.find("extent data disk byte "); at != std::string::npos) {
            // Disk byte 0 marks a hole, which takes no space.
            if (std::sscanf(line.c_str() + at, "extent data disk byte %llu nr %llu", &a, &b) == 2 && a != 0)
                extents[a] = b;
        } else if (const auto at2 = line.find("inline extent data size "); at2 != std::string::npos) {
            // For the sample above this adds the 20 stored bytes, not the 1800 of ram_bytes.
            if (std::sscanf(line.c_str() + at2, "inline extent data size %llu", &a) == 1)
                inlineBytes += static_cast<std::int64_t>(a);
        }
    }
    // A file of nothing but holes has no items at all.
    std::int64_t total = inlineBytes;
    for (const auto& [start, bytes] : extents)
        total += static_cast<std::int64_t>(bytes);
    return total;
}

std::int64_t BlocksSizeOnDisk(const std::string& path)
{
    struct stat st {};
    // With lstat a symbolic link is measured itself, not its target.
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
