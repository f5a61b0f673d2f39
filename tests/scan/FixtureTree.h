#pragma once
// Sizes of small folder trees for the scan and command-line tests, and a sink
// that records what a scan hands over.
#include "scan/ScanThread.h"
#include "support/TempTree.h"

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
    int finishedHooks = 0;                 // runs of the hook given by SetOnFinished
    bool finishedHookAtTermination = true; // the hook had run already then (it must not have)
    bool finishedAtTermination = true;     // Finished() was already true then (it must not be)
    bool finishedAtHook = false;           // Finished() was true when the hook ran
};

// Runs a whole scan of `folder` through `sink` and waits for its end.
inline ScanResult RunScan(const std::string& folder, const std::shared_ptr<RecordingSink>& sink,
                          const std::function<void(const std::shared_ptr<TScan>&)>& beforeResume = {},
                          TScanSetup setup = {})
{
    ScanResult r;
    auto scan = TScan::Create(folder, sink, std::move(setup));
    std::weak_ptr<TScan> weak = scan;
    const TScan* self = scan.get();
    scan->SetOnFinished([&r, self] {
        ++r.finishedHooks;
        r.finishedAtHook = self->Finished();
    });
    scan->SetOnTerminate([&r, weak] {
        auto s = weak.lock();
        ++r.terminationEvents;
        r.finishedHookAtTermination = r.finishedHooks > 0;
        r.finishedAtTermination = s && s->Finished();
        if (s) {
            r.totalSize = s->TotalSize();
            r.totalCompressed = s->TotalCompressedSize();
            r.currentPath = s->CurrentPath();
        }
    });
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
