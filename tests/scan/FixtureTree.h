#pragma once
// Small folder trees for the scan and command-line tests, made in a temporary
// folder and removed again, plus a sink that records what a scan hands over.
#include "scan/ScanThread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace densora::test {

class TempTree final {
public:
    TempTree()
    {
        char pattern[] = "/tmp/densora-scan-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        root_ = made;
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
                ::fchmodat(dirFd, n.c_str(), 0755, 0); // give back what a test took away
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

// lstat of a path: (size, size on disk) as the scan counts a file on a file
// system without exact compressed sizes.
inline std::pair<std::int64_t, std::int64_t> Lsizes(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {0, 0};
    return {st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512};
}

// Independent sums of a tree: every non-folder entry below `path`, links not followed.
inline std::pair<std::int64_t, std::int64_t> TreeSizes(const std::string& path)
{
    std::int64_t size = 0;
    std::int64_t disk = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        size += st.st_size;
        disk += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    return {size, disk};
}

// Records every batch; Synchronize runs the call at once, on the worker.
class RecordingSink final : public TScanSink {
public:
    void SendItems(TNewItemBatch&& items) override
    {
        std::vector<TNewItemData> copy;
        for (auto& item : items)
            copy.push_back(*item);
        std::function<void(const std::vector<TNewItemData>&)> hook;
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(copy);
            for (auto& item : copy)
                items_.push_back(item);
            hook = onBatch_;
        }
        if (hook)
            hook(copy);
    }
    void Synchronize(const std::function<void()>& fn) override
    {
        {
            std::lock_guard lock(mutex_);
            ++synchronized_;
        }
        fn();
    }

    void OnBatch(std::function<void(const std::vector<TNewItemData>&)> hook)
    {
        std::lock_guard lock(mutex_);
        onBatch_ = std::move(hook);
    }
    [[nodiscard]] std::vector<TNewItemData> Items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    [[nodiscard]] std::vector<std::vector<TNewItemData>> Batches() const
    {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    [[nodiscard]] int Synchronized() const
    {
        std::lock_guard lock(mutex_);
        return synchronized_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TNewItemData> items_;
    std::vector<std::vector<TNewItemData>> batches_;
    std::function<void(const std::vector<TNewItemData>&)> onBatch_;
    int synchronized_ = 0;
};

struct ScanResult {
    std::vector<TNewItemData> items;
    std::int64_t totalSize = 0;
    std::int64_t totalCompressed = 0;
    std::string currentPath;
    int terminationEvents = 0;
    bool activeAtTermination = false;   // ActiveScan still named the worker then
    bool finishedAtTermination = true;  // Finished() was already true then (it must not be)
};

// Runs a whole scan of `folder` through `sink` and waits for its end.
inline ScanResult RunScan(const std::string& folder, const std::shared_ptr<RecordingSink>& sink,
                          const std::function<void(const std::shared_ptr<TScan>&)>& beforeResume = {})
{
    ScanResult r;
    auto scan = TScan::Create(folder, sink);
    std::weak_ptr<TScan> weak = scan;
    scan->SetOnTerminate([&r, weak] {
        auto s = weak.lock();
        ++r.terminationEvents;
        r.activeAtTermination = s && ActiveScan() == s;
        r.finishedAtTermination = s && s->Finished();
        if (s) {
            r.totalSize = s->TotalSize();
            r.totalCompressed = s->TotalCompressedSize();
            r.currentPath = s->CurrentPath();
        }
    });
    SetActiveScan(scan);
    if (beforeResume)
        beforeResume(scan);
    scan->Resume();
    scan->WaitFor();
    r.items = sink->Items();
    return r;
}

inline std::vector<std::string> Names(const std::vector<TNewItemData>& items)
{
    std::vector<std::string> names;
    for (const auto& i : items)
        names.push_back(i.Name);
    return names;
}

// The folder's entries in the file system's own listing order.
inline std::vector<std::string> ListingOrder(const std::string& folder, bool folders)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) == folders)
            names.push_back(e.path().filename().string());
    }
    return names;
}

} // namespace densora::test
