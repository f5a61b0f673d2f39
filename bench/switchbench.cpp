// Switches a whole tree through one EntrySwitcher, as the compress job does,
// without the job's planning pass, measuring or progress: the switch's own
// cost, for bench/compress.sh.
//
//   densora-switchbench compress|decompress DIR [ALGORITHM [LEVEL]]
// Prints the outcome counts; exit 1 when any entry was refused.
#include "PlainList.h"
#include "platform/Compression.h"
#include "platform/EntrySwitcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace densora::platform;

namespace {

void Walk(EntrySwitcher& switcher, int parent, const char* name, const std::string& shown, std::uint64_t& failed)
{
    // The folder first, so that what is made in it later inherits its setting.
    switcher.Switch(parent, name, shown);
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ++failed;
        return;
    }
    std::vector<std::string> folders;
    densora::bench::ListPlain(
        fd, [&](const char* sub) { folders.emplace_back(sub); },
        [&](const char* file, const struct stat&) { switcher.Switch(fd, file, shown + "/" + file); }, failed);
    for (const std::string& sub : folders)
        Walk(switcher, fd, sub.c_str(), shown + "/" + sub, failed);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "compress") != 0 && std::strcmp(argv[1], "decompress") != 0)) {
        std::fprintf(stderr, "usage: %s compress|decompress DIR [zstd|lzo|zlib [LEVEL]]\n", argv[0]);
        return 2;
    }
    CompressionOptions options;
    options.decompress = std::strcmp(argv[1], "decompress") == 0;
    if (argc > 3) {
        const std::string a = argv[3];
        options.algorithm = a == "lzo"    ? CompressionAlgorithm::Lzo
                            : a == "zlib" ? CompressionAlgorithm::Zlib
                                          : CompressionAlgorithm::Zstd;
    }
    if (argc > 4)
        options.level = std::atoi(argv[4]);
    std::map<CompressionStatus, std::uint64_t> counts;
    std::uint64_t failed = 0;
    {
        EntrySwitcher switcher(options, [&](const std::string& path, CompressionStatus status, std::int64_t) {
            ++counts[status];
            if (status != CompressionStatus::Done && status != CompressionStatus::AlreadyCompressed &&
                status != CompressionStatus::NotRegular)
                std::fprintf(stderr, "%s: %s\n", path.c_str(), CompressionStatusReason(status));
        });
        std::string dir = argv[2];
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        Walk(switcher, AT_FDCWD, dir.c_str(), dir, failed);
        switcher.Flush();
        for (const std::string& note : switcher.Notes())
            std::fprintf(stderr, "note: %s\n", note.c_str());
    }
    std::uint64_t refused = failed;
    for (const auto& [status, n] : counts) {
        std::printf("%s: %llu\n", CompressionStatusReason(status), static_cast<unsigned long long>(n));
        if (status != CompressionStatus::Done && status != CompressionStatus::AlreadyCompressed &&
            status != CompressionStatus::NotRegular)
            refused += n;
    }
    if (failed)
        std::printf("not listed: %llu\n", static_cast<unsigned long long>(failed));
    return refused ? 1 : 0;
}
