#pragma once
// A fresh folder under /tmp for one test, with helpers to fill it, removed
// again with everything in it (also trees deeper than PATH_MAX and folders a
// test closed). Header-only and Qt-free: every test can use it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace densora::test {

class TempTree final {
public:
    // The folder is named /tmp/densora-<tag>-XXXXXX, so a leftover tells whose it was.
    explicit TempTree(const std::string& tag = "scan")
    {
        std::string pattern = "/tmp/densora-" + tag + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    ~TempTree()
    {
        // Relative to descriptors, so trees deeper than PATH_MAX go too.
        ::chmod(root_.c_str(), 0755);
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            RemoveContents(fd);
            ::close(fd);
        }
        ::rmdir(root_.c_str());
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The root without a trailing "/".
    [[nodiscard]] const std::string& Root() const { return root_; }
    // The root with its trailing "/", as the scan takes it.
    [[nodiscard]] std::string Folder() const { return root_ + "/"; }
    [[nodiscard]] std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

    void Dir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
    // A file of `size` bytes of data (not sparse).
    void File(const std::string& rel, std::size_t size, char fill = 'x') const
    {
        const std::filesystem::path p(Path(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        const std::string chunk(std::min<std::size_t>(size, 65536), fill);
        std::size_t left = size;
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    // A file of `size` bytes with no data at all.
    void Sparse(const std::string& rel, off_t size) const
    {
        const int fd = ::open(Path(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    void Symlink(const std::string& target, const std::string& rel) const
    {
        ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0);
    }

private:
    static void RemoveContents(int dirFd)
    {
        DIR* dir = ::fdopendir(::dup(dirFd));
        if (!dir)
            return;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(dir);
        for (const auto& n : names) {
            struct stat st {};
            if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                // Give back what a test took away; should that fail, the
                // open below still tries, and what stays behind is named.
                if (::fchmodat(dirFd, n.c_str(), 0755, 0) != 0)
                    std::fprintf(stderr, "TempTree: cannot open up %s again: %s\n", n.c_str(), std::strerror(errno));
                const int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    RemoveContents(sub);
                    ::close(sub);
                }
                ::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(dirFd, n.c_str(), 0);
            }
        }
    }

    std::string root_;
};

// A fresh, empty HOME and XDG_CONFIG_HOME for one test, removed afterwards,
// for tests that read back what the program stored.
class ScopedConfigHome final {
public:
    explicit ScopedConfigHome(const std::string& tag) : dir_(tag)
    {
        dir_.Dir("home");
        ::setenv("HOME", dir_.Path("home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir_.Path("config").c_str(), 1);
    }
    [[nodiscard]] std::filesystem::path Path() const { return dir_.Root(); }

private:
    TempTree dir_;
};

} // namespace densora::test
