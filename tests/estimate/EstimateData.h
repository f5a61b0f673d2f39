#pragma once
// Data with a known character for the estimate's tests: text that compresses
// well, bytes that do not compress at all, and files built from them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace densora::test {

using Bytes = std::vector<std::uint8_t>;

// Words drawn at random: compresses to roughly a fifth with any algorithm.
inline Bytes TextBytes(std::size_t n, unsigned seed = 1)
{
    static const char* const words[] = {"alpha ",  "beta ", "gamma ",   "delta ",      "disk ",    "space ",
                                        "folder ", "1234 ", "saving\n", "compressed ", "estimate "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const std::string w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

inline Bytes RandomBytes(std::size_t n, unsigned seed = 2)
{
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes bytes at offset (the file is created when missing); false on failure.
inline bool WriteAt(const std::string& path, const Bytes& bytes, off_t offset = 0)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

} // namespace densora::test
