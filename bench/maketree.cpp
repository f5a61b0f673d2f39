// Builds the benchmark's folder tree: the same names, sizes and layout on
// every run (a fixed pseudo-random sequence), so figures can be compared.
//   densora-maketree ROOT FOLDERS FILES DATA_PERCENT
// FOLDERS folders below 20 top folders (fan-out 10), FILES files spread over
// all of them; DATA_PERCENT of the files get real bytes, the others only a
// length (no blocks). Writes ROOT/.complete when done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: densora-maketree ROOT FOLDERS FILES DATA_PERCENT\n");
        return 2;
    }
    const std::string root = argv[1];
    const long folders = std::atol(argv[2]);
    const long files = std::atol(argv[3]);
    const long dataPercent = std::atol(argv[4]);
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(root.c_str());
        return 1;
    }
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    const auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(seed >> 33);
    };

    // Breadth first: 20 top folders, then 10 children per folder in turn.
    std::vector<std::string> dirs;
    const long tops = 20;
    for (long i = 0; i < tops && static_cast<long>(dirs.size()) < folders; ++i)
        dirs.push_back("top" + std::to_string(i));
    for (std::size_t parent = 0; static_cast<long>(dirs.size()) < folders; ++parent)
        for (int c = 0; c < 10 && static_cast<long>(dirs.size()) < folders; ++c)
            dirs.push_back(dirs[parent] + "/d" + std::to_string(c));
    for (const auto& d : dirs) {
        const std::string p = root + "/" + d;
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(p.c_str());
            return 1;
        }
    }

    std::string data(65536, 0);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>("abcdefghij klmnop\n"[next() % 18]);
    for (long f = 0; f < files; ++f) {
        const std::uint32_t r = next();
        const std::size_t size = (r % 8 == 0) ? r % 65536 : r % 2048;
        const std::string p = root + "/" + dirs[static_cast<std::size_t>(f) % dirs.size()] + "/f" + std::to_string(f);
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(p.c_str());
            return 1;
        }
        bool ok;
        if (static_cast<long>(next() % 100) < dataPercent)
            ok = ::write(fd, data.data(), size) == static_cast<ssize_t>(size);
        else
            ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        ::close(fd);
        if (!ok) {
            std::perror(p.c_str());
            return 1;
        }
    }
    const std::string marker = root + "/.complete";
    FILE* m = std::fopen(marker.c_str(), "w");
    if (!m)
        return 1;
    std::fprintf(m, "%ld %ld %ld\n", folders, files, dataPercent);
    std::fclose(m);
    return 0;
}
