#include "scan/ScanThread.h"

#include "platform/AltSignalStack.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "platform/UsableCores.h"
#include "scan/OrderedChunks.h"
#include "scan/TreeSwitch.h"
#include "scan/TreeWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

using densora::platform::UniqueFd;
using densora::scan::FolderId;
using densora::scan::TreeSums;
using densora::scan::TreeWalker;
using densora::scan::WalkOptions;
using densora::scan::WorkDonor;

namespace {

// A walk cut short by a failure (out of memory in a huge folder) leaves its
// tree partly counted: that is said, as for a folder that could not be read.
void NoteCutShort(TScanGaps* gaps, const std::string& path) noexcept
{
    if (!gaps)
        return;
    gaps->UnreadableFolders.fetch_add(1, std::memory_order_relaxed);
    try {
        gaps->Name(path, ENOMEM);
    } catch (...) {
        return; // the count above tells it; naming it needs memory that is not there
    }
}

// A batch goes to the receiver when it is this big or this old, so a fast
// walk does not wake the window for every entry and a slow one still shows
// its rows promptly.
// Each hand-off is a round trip through the window's event loop, which on a
// busy machine may take a scheduling slice: a folder of a million files must
// not need thousands of them.
constexpr std::size_t kBatchLimit = 8192;
constexpr auto kBatchAge = std::chrono::milliseconds(20);
// How many entries of one folder go by between two looks at the stop request.
constexpr std::size_t kStopCheckEvery = 4096;

struct Subfolder {
    std::string name;
    struct stat st;
    TreeSums sums;   // final once done
    int pending = 1; // tasks of this tree not yet finished
    bool done = false;
};

// Measures the subfolders' trees on a few threads. Each subfolder starts as
// one task; a walker that meets an idle thread hands it the shallowest
// subfolder it has not entered yet, so one huge subfolder is shared out too.
// A subfolder is done when all tasks of its tree are.
class MeasurePool final {
public:
    MeasurePool(int rootFd, const FolderId& rootId, std::string base, std::vector<Subfolder>& subs,
                const std::atomic<bool>& abandon, const WalkOptions& shared, std::size_t threads)
        : rootFd_(rootFd), rootId_(rootId), base_(std::move(base)), subs_(subs), abandon_(abandon)
    {
        options_ = shared;
        options_.abandon = &abandon;
        // Queued hand-overs hold a descriptor each: at most one per thread.
        options_.maxOpenFolders = densora::scan::OpenFolderBudget(threads * 2);
        threads = std::min(threads, std::max<std::size_t>(subs.size(), 2));
        threads_.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            threads_.emplace_back([this] {
                const densora::platform::AltSignalStack altStack;
                Work();
            });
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
        waitingFor_ = i;
        doneCv_.wait(lock, [&] { return subs_[i].done; });
        waitingFor_ = kNobody;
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
        std::string path; // for naming what cannot be read
    };

    // One per thread: knows which subfolder the walker is working for.
    class ThreadDonor final : public WorkDonor {
    public:
        explicit ThreadDonor(MeasurePool& pool) : pool_(pool) {}
        bool Hungry() const noexcept override { return pool_.hunger_.load(std::memory_order_relaxed) > 0; }
        bool Donate(int parentFd, const char* name, std::vector<FolderId> ancestors, std::string path) override
        {
            return pool_.Offer(current, parentFd, name, std::move(ancestors), std::move(path));
        }
        std::size_t current = 0;

    private:
        MeasurePool& pool_;
    };

    void UpdateHunger() { hunger_.store(idle_ - static_cast<long>(queue_.size()), std::memory_order_relaxed); }

    bool Offer(std::size_t sub, int parentFd, const char* name, std::vector<FolderId> ancestors, std::string path)
    {
        UniqueFd fd(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return false;
        {
            std::lock_guard lock(m_);
            ++subs_[sub].pending;
            queue_.push_back(Task{sub, std::move(fd), name, std::move(ancestors), std::move(path)});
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
                walker.SetRow(static_cast<std::uint32_t>(task.sub));
                try {
                    if (task.parent)
                        walker.Measure(task.parent.get(), task.name.c_str(), false, task.ancestors, sums, task.path);
                    else
                        walker.Measure(rootFd_, subs_[task.sub].name.c_str(), false, top, sums,
                                       base_ + subs_[task.sub].name);
                } catch (...) {
                    // Out of memory in a huge folder: what was summed so far
                    // stands, and the gap is counted.
                    NoteCutShort(options_.gaps, base_ + subs_[task.sub].name);
                }
            }
            task.parent.reset();
            lock.lock();
            --active_;
            Subfolder& s = subs_[task.sub];
            s.sums.size += sums.size;
            s.sums.onDisk += sums.onDisk;
            s.sums.totalSize += sums.totalSize;
            s.sums.totalOnDisk += sums.totalOnDisk;
            s.sums.estimated += sums.estimated;
            s.sums.estimateReasons |= sums.estimateReasons;
            if (--s.pending == 0) {
                s.done = true;
                // Only the subfolder the reading thread waits on wakes it: a
                // wake-up per finished subfolder costs a thread switch each.
                if (task.sub == waitingFor_)
                    doneCv_.notify_one();
            }
            if (active_ == 0 && queue_.empty() && next_ >= subs_.size())
                workCv_.notify_all(); // let the idle ones end
        }
    }

    const int rootFd_;
    const FolderId rootId_;
    const std::string base_;
    std::vector<Subfolder>& subs_;
    const std::atomic<bool>& abandon_;
    WalkOptions options_;
    std::vector<std::thread> threads_;

    std::mutex m_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::deque<Task> queue_;
    std::size_t next_ = 0;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t waitingFor_ = kNobody; // the subfolder WaitDone waits on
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
    std::atomic<std::int64_t> listedChildren{-1};
    // What was counted already and what could not be measured, for all the
    // walkers of this scan.
    densora::scan::SeenRegistry seen;
    TScanGaps gaps;
    WalkOptions walk;
    TScanOptions options;
    TMeasureOptions measure;
    std::atomic<std::int64_t> passedOver{0};

    mutable std::mutex pathMutex;
    std::string currentPath;
    densora::platform::VolumeInfo volume; // under pathMutex
    bool volumeRead = false;

    std::mutex threadMutex;
    std::thread thread;
    bool started = false;

    std::mutex finishMutex;
    std::function<void()> onFinished; // under finishMutex
    bool finishedHookDue = false;     // under finishMutex: runs at once when given
    // Takes the finished hook, if any; one given later runs at once.
    std::function<void()> TakeOnFinished()
    {
        std::lock_guard lock(finishMutex);
        finishedHookDue = true;
        std::function<void()> fn;
        fn.swap(onFinished);
        return fn;
    }

    // Worker thread only.
    std::uint32_t folderRows = 0;
    TNewItemBatch batch;
    std::string fileNames; // NUL-terminated names the folder pass met that are not folders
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
        // Asked for every entry of the folder: nothing to look at unless
        // something is to be left out.
        if (options.Exclude.empty() && !options.OneFileSystem)
            return false;
        const WalkOptions o = Request(rootDev);
        if (!densora::scan::ExcludedName(o, name) && !(o.oneFileSystem && device != rootDev))
            return false;
        passedOver.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void FolderPass(int rootFd, const FolderId& rootId);
    void FilePass(int rootFd, dev_t rootDev, std::uint32_t firstRow);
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
    if (batch.empty())
        batchStart = std::chrono::steady_clock::now();
    batch.push_back(std::move(item));
    // The clock is read for every row of a small batch (a slow walk shows
    // each row promptly) and then for every 64th (a fast one is not slowed).
    const std::size_t n = batch.size();
    if (n >= kBatchLimit || ((n < 64 || n % 64 == 0) && std::chrono::steady_clock::now() - batchStart >= kBatchAge))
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
    const auto n = static_cast<std::int64_t>(out.size());
    try {
        sink->SendItems(std::move(out));
    } catch (...) {
        // The receiver could not take them (out of memory in the window):
        // the totals have them, the rows do not, and that is said.
        gaps.UnshownRows.fetch_add(n, std::memory_order_relaxed);
    }
}

void TScan::Impl::Execute()
{
    totalSize.store(0, std::memory_order_relaxed);
    totalCompressed.store(0, std::memory_order_relaxed);
    walk.exactBtrfs = measure.ExactBtrfs;
    walk.probePath = measure.ProbePath;
    walk.probeTimeoutMs = measure.ProbeTimeoutMs;
    walk.forgetAfter = measure.ForgetAfter;
    walk.seen = &seen;
    walk.gaps = &gaps;
    {
        // Once per scan, here rather than on the window's thread: statfs and
        // the mount table can hang on a dead network mount.
        densora::platform::VolumeInfo info;
        if (!densora::platform::QueryVolume(path, info))
            info = {}; // unreadable: the status shows no name and no support
        std::lock_guard lock(pathMutex);
        volume = std::move(info);
        volumeRead = true;
    }

    // The folder the user named may itself be a symbolic link: followed here only.
    UniqueFd root = densora::platform::OpenDirectoryFollowing(AT_FDCWD, path.c_str());
    struct stat rootSt {};
    if (!root || ::fstat(root.get(), &rootSt) != 0) {
        // An unreadable folder: an empty list with zero totals, and a word about it.
        if (errno != ENOENT) {
            gaps.UnreadableFolders.fetch_add(1, std::memory_order_relaxed);
            gaps.Name(path, errno);
        }
        return;
    }
    // What the user asked to leave out holds in every walker of the pool.
    const WalkOptions request = Request(rootSt.st_dev);
    walk.oneFileSystem = request.oneFileSystem;
    walk.device = request.device;
    walk.exclude = request.exclude;
    walk.passedOver = request.passedOver;
    FolderPass(root.get(), FolderId{rootSt.st_dev, rootSt.st_ino});
    Flush();
    if (Abandoned())
        return;
    FilePass(root.get(), rootSt.st_dev, folderRows);
    Flush();
}

void TScan::Impl::FolderPass(int rootFd, const FolderId& rootId)
{
    std::vector<Subfolder> subs;
    {
        densora::platform::DirReader reader(rootFd);
        densora::platform::DirEntry e;
        std::size_t listed = 0;
        std::int64_t files = 0;
        while (reader.Next(e)) {
            // A folder of millions of files: look for a stop now and then.
            if ((++listed & (kStopCheckEvery - 1)) == 0 && Abandoned())
                return;
            // The other entries are kept for the file pass: a folder of a
            // million files is then listed once, not twice.
            if (e.type != DT_DIR && e.type != DT_UNKNOWN) {
                fileNames.append(e.name, std::strlen(e.name) + 1);
                ++files;
                continue;
            }
            Subfolder s;
            if (::fstatat(rootFd, e.name, &s.st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0 ||
                !S_ISDIR(s.st.st_mode)) {
                // The file pass looks again, and counts what it cannot look at.
                fileNames.append(e.name, std::strlen(e.name) + 1);
                continue;
            }
            if (PassOver(e.name, s.st.st_dev, rootId.dev))
                continue;
            s.name = e.name;
            subs.push_back(std::move(s));
        }
        if (reader.error() != 0) {
            gaps.UnreadableFolders.fetch_add(1, std::memory_order_relaxed);
            gaps.Name(path, reader.error());
        }
        listedChildren.store(files + static_cast<std::int64_t>(subs.size()), std::memory_order_release);
    }
    folderRows = static_cast<std::uint32_t>(subs.size());
    if (subs.empty())
        return;

    const std::size_t hw = densora::platform::UsableCores();
    const std::size_t workers = options.Threads > 0 ? options.Threads : std::min<std::size_t>(hw, 64);
    MeasurePool pool(rootFd, rootId, base, subs, abandoned, walk, workers);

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
        // The totals take what no other row has counted: links and shared
        // extents once for the whole folder.
        totalSize.fetch_add(s.sums.totalSize, std::memory_order_relaxed);
        totalCompressed.fetch_add(s.sums.totalOnDisk, std::memory_order_relaxed);
        const std::int32_t icon = IconIndexOf(s.name, true);
        const bool compressed = densora::platform::HasCompressedOrSparseAttribute(rootFd, s.name.c_str(), s.st);
        auto item = std::make_unique<TNewItemData>(s.name, s.sums.size, s.sums.onDisk, icon, compressed, true);
        if (s.st.st_dev != rootId.dev)
            item->Marks |= kEntryOtherFileSystem;
        if (s.sums.estimated > 0) {
            item->Marks |= kEntryEstimate;
            // The first reason met; the status line's tip names them all.
            for (unsigned bit = 0; bit < 32; ++bit)
                if (s.sums.estimateReasons & (1u << bit)) {
                    item->EstimateReason = static_cast<std::uint8_t>(bit);
                    break;
                }
        }
        SendItem(std::move(item));
    }
    pool.Join();
}

void TScan::Impl::FilePass(int rootFd, dev_t rootDev, std::uint32_t firstRow)
{
    // The folder's file system decides what the attribute test must ask per file.
    struct statfs rootFs {};
    const long rootMagic = ::fstatfs(rootFd, &rootFs) == 0 ? static_cast<long>(rootFs.f_type) : 0;

    // The files are looked at (stat, attribute, icon) a chunk at a time on
    // two threads, the worker and a helper, and measured and handed over on
    // the worker in listing order.
    constexpr std::size_t kChunk = 2048;
    constexpr std::size_t kSlots = 4;
    std::vector<std::size_t> chunkStarts;
    for (std::size_t at = 0, n = 0; at < fileNames.size(); ++n) {
        if (n % kChunk == 0)
            chunkStarts.push_back(at);
        at += std::strlen(fileNames.data() + at) + 1;
    }
    struct Extra {
        std::int32_t icon = -1;
        std::uint32_t nameLength = 0;
        bool compressed = false;
    };
    struct Slot {
        std::vector<densora::platform::SizeEntry> entries; // name points into fileNames
        std::vector<Extra> extras;
    };
    std::vector<Slot> slots(kSlots);
    const auto look = [&](std::size_t chunk, std::size_t slot) {
        Slot& out = slots[slot];
        out.entries.clear();
        out.extras.clear();
        const std::size_t end = chunk + 1 < chunkStarts.size() ? chunkStarts[chunk + 1] : fileNames.size();
        for (std::size_t at = chunkStarts[chunk]; at < end;) {
            const char* name = fileNames.data() + at;
            const std::size_t nameLength = std::strlen(name);
            at += nameLength + 1;
            // Filled in place: a stat is most of an entry, and a million
            // entries would be copied once more for nothing.
            densora::platform::SizeEntry& entry = out.entries.emplace_back();
            entry.name = name;
            densora::platform::StatxBits bits;
            if (const int error = densora::platform::StatEntry(rootFd, name, entry.st, bits); error != 0) {
                out.entries.pop_back();
                if (error != ENOENT) { // ENOENT: deleted since it was listed
                    gaps.UnmeasuredEntries.fetch_add(1, std::memory_order_relaxed);
                    gaps.Name(base + name, error);
                }
                continue;
            }
            if (S_ISDIR(entry.st.st_mode) || PassOver(name, entry.st.st_dev, rootDev)) {
                out.entries.pop_back();
                continue;
            }
            Extra x;
            x.nameLength = static_cast<std::uint32_t>(nameLength);
            x.icon = icons ? icons->FileIconIndexOf(base + name, entry.st.st_mode) : -1;
            x.compressed =
                densora::platform::HasCompressedOrSparseAttribute(rootFd, name, entry.st, rootDev, rootMagic, bits);
            out.extras.push_back(x);
        }
    };

    // Each file is a row of its own; they are measured a batch at a time (one
    // tree search, one request to the size helper) and then handed over.
    constexpr std::size_t kFileBatch = 256;
    densora::platform::SizeOnDiskReader disk;
    disk.SetExactBtrfs(walk.exactBtrfs);
    disk.SetProbePath(walk.probePath);
    disk.SetProbeTimeout(walk.probeTimeoutMs);
    disk.SetForgetAfter(walk.forgetAfter);
    densora::scan::EntryCounter counter;
    std::uint32_t row = firstRow;
    const auto use = [&](std::size_t /*chunk*/, std::size_t slot, bool looked) {
        if (!looked) {
            // The helper ran out of memory on it: its files are not in the
            // rows, and the figures say they are incomplete.
            NoteCutShort(&gaps, path);
            return;
        }
        Slot& in = slots[slot];
        for (std::size_t from = 0; from < in.entries.size() && !Abandoned(); from += kFileBatch) {
            const std::size_t n = std::min(kFileBatch, in.entries.size() - from);
            densora::platform::SizeEntry* chunk = in.entries.data() + from;
            disk.MeasureBatch(rootFd, rootDev, chunk, n);
            for (std::size_t i = 0; i < n && !Abandoned(); ++i) {
                const densora::platform::SizeEntry& e = chunk[i];
                const Extra& x = in.extras[from + i];
                TreeSums sums;
                counter.Charge(&seen, disk, e, rootFd, rootDev, row++, sums);
                if (e.estimate) {
                    gaps.EstimatedFiles.fetch_add(1, std::memory_order_relaxed);
                    gaps.EstimateReasons.fetch_or(1u << static_cast<unsigned>(e.estimateReason),
                                                  std::memory_order_relaxed);
                }
                if (e.unsettled)
                    gaps.UnsettledFiles.fetch_add(1, std::memory_order_relaxed);
                totalSize.fetch_add(sums.totalSize, std::memory_order_relaxed);
                totalCompressed.fetch_add(sums.totalOnDisk, std::memory_order_relaxed);
                auto item = std::make_unique<TNewItemData>(std::string(e.name, x.nameLength), sums.size, sums.onDisk,
                                                           x.icon, x.compressed, false);
                if (S_ISLNK(e.st.st_mode))
                    item->Marks |= kEntrySymbolicLink;
                if (e.estimate || e.unsettled) {
                    item->Marks |= kEntryEstimate;
                    item->EstimateReason = static_cast<std::uint8_t>(e.estimateReason);
                }
                SendItem(std::move(item));
            }
            counter.ForgetUnshared(&seen, disk, rootFd, rootDev);
        }
    };
    densora::scan::RunOrderedChunks(chunkStarts.size(), kSlots, look, use, abandoned);
    std::string().swap(fileNames);
}

std::shared_ptr<TScan> TScan::Create(std::string Path, std::shared_ptr<TScanSink> Sink, TScanSetup Setup)
{
    std::shared_ptr<TScan> scan(new TScan(std::move(Path), std::move(Sink)));
    scan->d->icons = std::move(Setup.Icons);
    scan->d->measure = std::move(Setup.Measure);
    scan->d->options = std::move(Setup.Request);
    return scan;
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

void TScan::SetOnFinished(std::function<void()> handler)
{
    {
        std::lock_guard lock(d->finishMutex);
        if (!d->finishedHookDue) {
            d->onFinished = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

void TScan::Resume()
{
    std::function<void()> finished; // run only after the lock below
    std::exception_ptr failure;
    {
        std::lock_guard lock(d->threadMutex);
        if (d->started)
            return;
        d->started = true;
        try {
            StartThread();
            return;
        } catch (...) {
            d->started = false;
            // No thread means no end of the walk to run the finished hook:
            // it runs here, or whoever waits for this worker to finish (the
            // next scan of the window) would wait forever.
            finished = d->TakeOnFinished();
            failure = std::current_exception();
        }
    }
    try {
        if (finished)
            finished();
    } catch (...) {
        std::fputs("densora: the end of a scan that could not start could not be shown\n", stderr);
    }
    std::rethrow_exception(failure);
}

void TScan::StartThread()
{
    d->thread = std::thread([self = shared_from_this()]() mutable {
        const densora::platform::AltSignalStack altStack;
        Impl& impl = *self->d;
        try {
            impl.Execute();
        } catch (...) {
            // A failure inside the walk ends the scan like its normal end,
            // with the gap counted so that the totals do not pass for whole.
            NoteCutShort(&impl.gaps, impl.path);
        }
        impl.batch.clear();
        if (impl.onTerminate) {
            try {
                if (impl.sink)
                    impl.sink->Synchronize(impl.onTerminate);
                else
                    impl.onTerminate();
            } catch (...) {
                // The receiver's own handler failed: the worker still ends
                // and lets go of itself, and the failure is said.
                std::fputs("densora: the end of a scan could not be shown\n", stderr);
            }
        }
        impl.finished.store(true, std::memory_order_release);
        if (std::function<void()> finished = impl.TakeOnFinished()) {
            try {
                finished();
            } catch (...) {
                std::fputs("densora: the end of a scan could not be recorded\n", stderr);
            }
        }
        self.reset(); // may end the object here, on its own thread
    });
}

void TScan::Terminate() noexcept
{
    // Nothing found from now on would be handed over, so the walk ends here
    // too: a restart must not wait for the old tree.
    d->terminated.store(true, std::memory_order_release);
    d->abandoned.store(true, std::memory_order_relaxed);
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

std::int64_t TScan::ListedChildren() const noexcept
{
    return d->listedChildren.load(std::memory_order_acquire);
}

const TScanGaps& TScan::Gaps() const noexcept
{
    return d->gaps;
}

std::string TScan::CurrentPath() const
{
    std::lock_guard lock(d->pathMutex);
    return d->currentPath;
}

bool TScan::Volume(densora::platform::VolumeInfo& info) const
{
    std::lock_guard lock(d->pathMutex);
    if (!d->volumeRead)
        return false;
    info = d->volume;
    return true;
}

void TScan::GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize, std::int32_t Mode)
{
    GetFolderSize(Path, Size, CompressedSize, Mode, nullptr);
}

void TScan::GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize, std::int32_t Mode,
                          TWalkProgress* Progress)
{
    // As the design has it, what the switch refused does not stop the measuring.
    densora::platform::CompressionResult ignored;
    GetFolderSize(Path, Size, CompressedSize, Mode, Progress, {}, ignored, TMeasureOptions{});
}

void TScan::GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize, std::int32_t Mode,
                          TWalkProgress* Progress, const densora::platform::CompressionOptions& Options,
                          densora::platform::CompressionResult& Result, const TMeasureOptions& Measure)
{
    if (Path.empty())
        return;
    if (Mode == 1 || Mode == -1) {
        // The whole tree is switched first, by the compress job's own walk
        // (each folder before its contents, entry by entry relative to each
        // folder's descriptor); then the new sizes are measured.
        densora::platform::CompressionOptions switching = Options;
        switching.decompress = Mode == -1;
        WalkOptions walk;
        walk.maxOpenFolders = densora::scan::OpenFolderBudget(1);
        densora::scan::TreeSwitch tree(switching, walk, Result);
        tree.SwitchPath(Path);
        tree.Flush();
        for (const std::string& note : tree.Notes())
            Result.Note(note);
    }
    WalkOptions options;
    options.progress = Progress;
    options.exactBtrfs = Measure.ExactBtrfs;
    options.probePath = Measure.ProbePath;
    options.probeTimeoutMs = Measure.ProbeTimeoutMs;
    options.forgetAfter = Measure.ForgetAfter;
    // One tree: links and shared extents once within it.
    densora::scan::SeenRegistry seen;
    options.seen = &seen;
    options.maxOpenFolders = densora::scan::OpenFolderBudget(1);
    TreeWalker walker;
    walker.SetOptions(options);
    TreeSums sums;
    std::string named = Path;
    while (named.size() > 1 && named.back() == '/')
        named.pop_back();
    walker.Measure(AT_FDCWD, Path.c_str(), true, {}, sums, named);
    Size += sums.size;
    CompressedSize += sums.onDisk;
}
