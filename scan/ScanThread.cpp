#include "scan/ScanThread.h"

#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/TreeWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using densora::platform::UniqueFd;
using densora::scan::FolderId;
using densora::scan::TreeSums;
using densora::scan::TreeWalker;
using densora::scan::WalkOptions;
using densora::scan::WorkDonor;

namespace {

std::mutex gActiveMutex;
std::shared_ptr<TScan> gActive;

std::mutex gIconMutex;
std::shared_ptr<TIconSource> gIcons;

// A batch goes to the receiver when it is this big or this old, so a fast
// walk does not wake the window for every entry and a slow one still shows
// its rows promptly.
constexpr std::size_t kBatchLimit = 512;
constexpr auto kBatchAge = std::chrono::milliseconds(20);

// DENSORA_BTRFS_EXACT=0 measures btrfs with st_blocks only (the benchmark
// compares both ways).
bool ExactBtrfsWanted()
{
    const char* v = std::getenv("DENSORA_BTRFS_EXACT");
    return !(v && v[0] == '0' && v[1] == '\0');
}

std::shared_ptr<TIconSource> CurrentIconSource()
{
    std::lock_guard lock(gIconMutex);
    return gIcons;
}

struct Subfolder {
    std::string name;
    struct stat st;
    TreeSums sums;      // final once done
    int pending = 1;    // tasks of this tree not yet finished
    bool done = false;
};

// Measures the subfolders' trees on a few threads. Each subfolder starts as
// one task; a walker that meets an idle thread hands it the shallowest
// subfolder it has not entered yet, so one huge subfolder is shared out too.
// A subfolder is done when all tasks of its tree are.
class MeasurePool final {
public:
    MeasurePool(int rootFd, const FolderId& rootId, std::vector<Subfolder>& subs, const std::atomic<bool>& abandon,
                bool exactBtrfs, std::size_t threads, const WalkOptions& request = {})
        : rootFd_(rootFd), rootId_(rootId), subs_(subs), abandon_(abandon)
    {
        options_.oneFileSystem = request.oneFileSystem;
        options_.device = request.device;
        options_.exclude = request.exclude;
        options_.passedOver = request.passedOver;
        options_.abandon = &abandon;
        options_.exactBtrfs = exactBtrfs;
        // Queued hand-overs hold a descriptor each: at most one per thread.
        options_.maxOpenFolders = densora::scan::OpenFolderBudget(threads * 2);
        threads = std::min(threads, std::max<std::size_t>(subs.size(), 2));
        threads_.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            threads_.emplace_back([this] { Work(); });
    }
    ~MeasurePool() { Join(); }
    MeasurePool(const MeasurePool&) = delete;
    MeasurePool& operator=(const MeasurePool&) = delete;

    bool IsDone(std::size_t i)
    {
        std::lock_guard lock(m_);
        return subs_[i].done;
    }
    void WaitDone(std::size_t i)
    {
        std::unique_lock lock(m_);
        doneCv_.wait(lock, [&] { return subs_[i].done; });
    }
    void Join()
    {
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    struct Task {
        std::size_t sub = 0;
        UniqueFd parent; // none: the scanned folder itself
        std::string name;
        std::vector<FolderId> ancestors;
    };

    // One per thread: knows which subfolder the walker is working for.
    class ThreadDonor final : public WorkDonor {
    public:
        explicit ThreadDonor(MeasurePool& pool) : pool_(pool) {}
        bool Hungry() const noexcept override { return pool_.hunger_.load(std::memory_order_relaxed) > 0; }
        bool Donate(int parentFd, const char* name, std::vector<FolderId> ancestors) override
        {
            return pool_.Offer(current, parentFd, name, std::move(ancestors));
        }
        std::size_t current = 0;

    private:
        MeasurePool& pool_;
    };

    void UpdateHunger() { hunger_.store(idle_ - static_cast<long>(queue_.size()), std::memory_order_relaxed); }

    bool Offer(std::size_t sub, int parentFd, const char* name, std::vector<FolderId> ancestors)
    {
        UniqueFd fd(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return false;
        {
            std::lock_guard lock(m_);
            ++subs_[sub].pending;
            queue_.push_back(Task{sub, std::move(fd), name, std::move(ancestors)});
            UpdateHunger();
        }
        workCv_.notify_one();
        return true;
    }

    void Work()
    {
        ThreadDonor donor(*this);
        WalkOptions options = options_;
        options.donor = &donor;
        TreeWalker walker;
        walker.SetOptions(options);
        const std::vector<FolderId> top{rootId_};
        std::unique_lock lock(m_);
        for (;;) {
            Task task;
            if (!queue_.empty()) {
                // Hand-overs belong to the earliest subfolders still open: they go first.
                task = std::move(queue_.front());
                queue_.pop_front();
                UpdateHunger();
            } else if (next_ < subs_.size()) {
                task.sub = next_++;
            } else if (active_ == 0) {
                break; // nothing left, and nobody left who could hand something over
            } else {
                ++idle_;
                UpdateHunger();
                workCv_.wait(lock);
                --idle_;
                UpdateHunger();
                continue;
            }
            ++active_;
            lock.unlock();
            TreeSums sums;
            if (!abandon_.load(std::memory_order_relaxed)) {
                donor.current = task.sub;
                try {
                    if (task.parent)
                        walker.Measure(task.parent.get(), task.name.c_str(), false, task.ancestors, sums);
                    else
                        walker.Measure(rootFd_, subs_[task.sub].name.c_str(), false, top, sums);
                } catch (...) {
                    // Out of memory in a huge folder: what was summed so far stands.
                }
            }
            task.parent.reset();
            lock.lock();
            --active_;
            Subfolder& s = subs_[task.sub];
            s.sums.size += sums.size;
            s.sums.onDisk += sums.onDisk;
            if (--s.pending == 0) {
                s.done = true;
                doneCv_.notify_all();
            }
            if (active_ == 0 && queue_.empty() && next_ >= subs_.size())
                workCv_.notify_all(); // let the idle ones end
        }
    }

    const int rootFd_;
    const FolderId rootId_;
    std::vector<Subfolder>& subs_;
    const std::atomic<bool>& abandon_;
    WalkOptions options_;
    std::vector<std::thread> threads_;

    std::mutex m_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::deque<Task> queue_;
    std::size_t next_ = 0;
    long active_ = 0;
    long idle_ = 0;
    std::atomic<long> hunger_{0};
};

} // namespace

struct TScan::Impl {
    std::string path;
    std::string base; // path with exactly one trailing "/", for joining names
    std::shared_ptr<TScanSink> sink;
    std::function<void()> onTerminate;

    std::atomic<bool> terminated{false};
    std::atomic<bool> abandoned{false};
    std::atomic<bool> finished{false};
    std::atomic<std::int64_t> totalSize{0};
    std::atomic<std::int64_t> totalCompressed{0};
    TScanOptions options;
    std::atomic<std::int64_t> passedOver{0};

    mutable std::mutex pathMutex;
    std::string currentPath;

    std::mutex threadMutex;
    std::thread thread;
    bool started = false;

    // Worker thread only.
    TNewItemBatch batch;
    std::chrono::steady_clock::time_point batchStart;
    std::shared_ptr<TIconSource> icons;

    void Execute();
    [[nodiscard]] WalkOptions Request(dev_t device)
    {
        WalkOptions o;
        o.oneFileSystem = options.OneFileSystem;
        o.device = device;
        o.exclude = options.Exclude.empty() ? nullptr : &options.Exclude;
        o.passedOver = &passedOver;
        return o;
    }
    // An entry of the scanned folder left out on request.
    bool PassOver(const char* name, dev_t device, dev_t rootDev)
    {
        const WalkOptions o = Request(rootDev);
        if (!densora::scan::ExcludedName(o, name) && !(o.oneFileSystem && device != rootDev))
            return false;
        passedOver.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void FolderPass(int rootFd, const FolderId& rootId, bool exactBtrfs);
    void FilePass(int rootFd, dev_t rootDev, bool exactBtrfs);
    void SendItem(std::unique_ptr<TNewItemData> item);
    void Flush();
    void SetCurrentPath(const std::string& name);
    std::int32_t IconIndexOf(const std::string& name, bool isFolder) const;
    [[nodiscard]] bool Abandoned() const noexcept { return abandoned.load(std::memory_order_relaxed); }
};

void TScan::Impl::SetCurrentPath(const std::string& name)
{
    std::string p = path + name;
    std::lock_guard lock(pathMutex);
    currentPath.swap(p);
}

std::int32_t TScan::Impl::IconIndexOf(const std::string& name, bool isFolder) const
{
    return icons ? icons->IconIndexOf(base + name, isFolder) : -1;
}

void TScan::Impl::SendItem(std::unique_ptr<TNewItemData> item)
{
    // The stop request is looked at here only: a stopped scan walks on but
    // hands nothing more over.
    if (terminated.load(std::memory_order_acquire))
        return;
    const auto now = std::chrono::steady_clock::now();
    if (batch.empty())
        batchStart = now;
    batch.push_back(std::move(item));
    if (batch.size() >= kBatchLimit || now - batchStart >= kBatchAge)
        Flush();
}

void TScan::Impl::Flush()
{
    if (batch.empty())
        return;
    if (terminated.load(std::memory_order_acquire) || !sink) {
        batch.clear();
        return;
    }
    TNewItemBatch out;
    out.swap(batch);
    sink->SendItems(std::move(out));
}

void TScan::Impl::Execute()
{
    totalSize.store(0, std::memory_order_relaxed);
    totalCompressed.store(0, std::memory_order_relaxed);
    icons = CurrentIconSource();
    const bool exactBtrfs = ExactBtrfsWanted();

    // The folder the user named may itself be a symbolic link: followed here only.
    UniqueFd root = densora::platform::OpenDirectoryFollowing(AT_FDCWD, path.c_str());
    struct stat rootSt {};
    if (!root || ::fstat(root.get(), &rootSt) != 0)
        return; // an unreadable folder: an empty list with zero totals
    FolderPass(root.get(), FolderId{rootSt.st_dev, rootSt.st_ino}, exactBtrfs);
    Flush();
    if (Abandoned())
        return;
    FilePass(root.get(), rootSt.st_dev, exactBtrfs);
    Flush();
}

void TScan::Impl::FolderPass(int rootFd, const FolderId& rootId, bool exactBtrfs)
{
    std::vector<Subfolder> subs;
    {
        densora::platform::DirReader reader(rootFd);
        densora::platform::DirEntry e;
        while (reader.Next(e)) {
            if (e.type != DT_DIR && e.type != DT_UNKNOWN)
                continue;
            Subfolder s;
            if (::fstatat(rootFd, e.name, &s.st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0 ||
                !S_ISDIR(s.st.st_mode))
                continue;
            if (PassOver(e.name, s.st.st_dev, rootId.dev))
                continue;
            s.name = e.name;
            subs.push_back(std::move(s));
        }
    }
    if (subs.empty())
        return;

    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min<std::size_t>(hw, 64);
    MeasurePool pool(rootFd, rootId, subs, abandoned, exactBtrfs, workers, Request(rootId.dev));

    // The records go out in listing order, each as soon as it and all before
    // it are measured; meanwhile the pool works ahead on the later ones.
    for (std::size_t i = 0; i < subs.size(); ++i) {
        Subfolder& s = subs[i];
        SetCurrentPath(s.name);
        if (!pool.IsDone(i)) {
            Flush(); // never keep finished rows back while waiting
            pool.WaitDone(i);
        }
        if (Abandoned())
            break;
        totalSize.fetch_add(s.sums.size, std::memory_order_relaxed);
        totalCompressed.fetch_add(s.sums.onDisk, std::memory_order_relaxed);
        const std::int32_t icon = IconIndexOf(s.name, true);
        const bool compressed = densora::platform::HasCompressedOrSparseAttribute(rootFd, s.name.c_str(), s.st);
        SendItem(std::make_unique<TNewItemData>(s.name, s.sums.size, s.sums.onDisk, icon, compressed, true));
    }
    pool.Join();
}

void TScan::Impl::FilePass(int rootFd, dev_t rootDev, bool exactBtrfs)
{
    densora::platform::SizeOnDiskReader disk;
    disk.SetExactBtrfs(exactBtrfs);
    densora::platform::DirReader reader(rootFd);
    densora::platform::DirEntry e;
    while (!Abandoned() && reader.Next(e)) {
        if (e.type == DT_DIR)
            continue;
        struct stat st;
        if (::fstatat(rootFd, e.name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
            continue; // deleted since it was listed
        if (S_ISDIR(st.st_mode) || PassOver(e.name, st.st_dev, rootDev))
            continue;
        const std::int64_t size = st.st_size;
        const std::int64_t onDisk = disk.SizeOnDisk(rootFd, rootDev, st);
        totalSize.fetch_add(size, std::memory_order_relaxed);
        totalCompressed.fetch_add(onDisk, std::memory_order_relaxed);
        std::string name(e.name);
        const std::int32_t icon = IconIndexOf(name, false);
        const bool compressed = densora::platform::HasCompressedOrSparseAttribute(rootFd, e.name, st);
        SendItem(std::make_unique<TNewItemData>(std::move(name), size, onDisk, icon, compressed, false));
    }
}

std::shared_ptr<TScan> TScan::Create(std::string Path, std::shared_ptr<TScanSink> Sink)
{
    return std::shared_ptr<TScan>(new TScan(std::move(Path), std::move(Sink)));
}

TScan::TScan(std::string path, std::shared_ptr<TScanSink> sink) : d(std::make_unique<Impl>())
{
    d->path = std::move(path);
    d->base = d->path;
    if (d->base.empty() || d->base.back() != '/')
        d->base += '/';
    d->sink = std::move(sink);
}

TScan::~TScan()
{
    if (d->thread.joinable()) {
        // The worker lets go of itself last; then the object ends on its own thread.
        if (d->thread.get_id() == std::this_thread::get_id())
            d->thread.detach();
        else
            d->thread.join();
    }
}

void TScan::SetOptions(TScanOptions Options)
{
    d->options = std::move(Options);
}

std::int64_t TScan::PassedOver() const noexcept
{
    return d->passedOver.load(std::memory_order_relaxed);
}

void TScan::SetOnTerminate(std::function<void()> handler)
{
    d->onTerminate = std::move(handler);
}

void TScan::Resume()
{
    std::shared_ptr<TScan> wasActive; // let go of only after the lock below
    std::lock_guard lock(d->threadMutex);
    if (d->started)
        return;
    d->started = true;
    try {
        StartThread();
    } catch (...) {
        // No thread means no end of the walk to clear ActiveScan: clear it
        // here, or the next scan would wait for this one forever.
        d->started = false;
        {
            std::lock_guard activeLock(gActiveMutex);
            if (gActive.get() == this)
                wasActive.swap(gActive);
        }
        throw;
    }
}

void TScan::StartThread()
{
    d->thread = std::thread([self = shared_from_this()]() mutable {
        Impl& impl = *self->d;
        try {
            impl.Execute();
        } catch (...) {
            // A failure inside the walk ends the scan like its normal end.
        }
        impl.batch.clear();
        if (impl.onTerminate) {
            try {
                if (impl.sink)
                    impl.sink->Synchronize(impl.onTerminate);
                else
                    impl.onTerminate();
            } catch (...) {
            }
        }
        impl.finished.store(true, std::memory_order_release);
        std::shared_ptr<TScan> wasActive;
        {
            std::lock_guard lock(gActiveMutex);
            if (gActive.get() == self.get())
                wasActive.swap(gActive);
        }
        wasActive.reset();
        self.reset(); // may end the object here, on its own thread
    });
}

void TScan::Terminate() noexcept
{
    d->terminated.store(true, std::memory_order_release);
}

bool TScan::Terminated() const noexcept
{
    return d->terminated.load(std::memory_order_acquire);
}

void TScan::Abandon() noexcept
{
    d->abandoned.store(true, std::memory_order_relaxed);
    Terminate();
}

bool TScan::Finished() const noexcept
{
    return d->finished.load(std::memory_order_acquire);
}

void TScan::WaitFor()
{
    std::lock_guard lock(d->threadMutex);
    if (d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id())
        d->thread.join();
}

const std::string& TScan::Path() const noexcept
{
    return d->path;
}

std::int64_t TScan::TotalSize() const noexcept
{
    return d->totalSize.load(std::memory_order_relaxed);
}

std::int64_t TScan::TotalCompressedSize() const noexcept
{
    return d->totalCompressed.load(std::memory_order_relaxed);
}

std::string TScan::CurrentPath() const
{
    std::lock_guard lock(d->pathMutex);
    return d->currentPath;
}

void TScan::GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize,
                          std::int32_t Mode)
{
    GetFolderSize(Path, Size, CompressedSize, Mode, nullptr);
}

void TScan::GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize,
                          std::int32_t Mode, TWalkProgress* Progress)
{
    if (Path.empty())
        return;
    WalkOptions options;
    options.mode = Mode;
    options.progress = Progress;
    options.exactBtrfs = ExactBtrfsWanted();
    options.maxOpenFolders = densora::scan::OpenFolderBudget(1);
    TreeWalker walker;
    walker.SetOptions(options);
    TreeSums sums;
    walker.Measure(AT_FDCWD, Path.c_str(), true, {}, sums, Path);
    Size += sums.size;
    CompressedSize += sums.onDisk;
}

std::shared_ptr<TScan> ActiveScan()
{
    std::lock_guard lock(gActiveMutex);
    return gActive;
}

void SetActiveScan(std::shared_ptr<TScan> scan)
{
    {
        std::lock_guard lock(gActiveMutex);
        gActive.swap(scan);
    }
    // The previous one (now in scan) is let go outside the lock.
}

void SetIconSource(std::shared_ptr<TIconSource> source)
{
    {
        std::lock_guard lock(gIconMutex);
        gIcons.swap(source);
    }
}
