#include "scan/TreeWalker.h"

#include "platform/NtfsRewrite.h"

#include <dirent.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace densora::scan {

using platform::UniqueFd;

namespace {

constexpr std::size_t kNoName = static_cast<std::size_t>(-1);
// Entries measured together: one tree search (or one request to the size
// helper) covers them.
constexpr std::size_t kBatch = 256;
// Entries of several folders measured together by one series of searches.
constexpr std::size_t kSharedBatch = 4096;

bool IdOf(int fd, FolderId& id) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    id = FolderId{st.st_dev, st.st_ino};
    return true;
}

// proc, sysfs and the like report sizes that are not disk space (/proc/kcore
// alone claims the whole address space), so their trees are not measured.
bool IsPseudoFolder(int fd) noexcept
{
    struct statfs sf {};
    return ::fstatfs(fd, &sf) == 0 && platform::IsPseudoMagic(static_cast<long>(sf.f_type));
}

} // namespace

struct TreeWalker::Frame {
    UniqueFd fd; // closed for outer frames when a deep tree would use too many
    FolderId id;
    std::size_t nameOffset = 0; // the folder's own name in the parent's part of the arena
    std::size_t namesBegin = 0; // where this folder's subfolder names start in the arena
    std::size_t next = 0;       // next subfolder name to visit
    std::size_t pathLength = 0; // length of path_ naming this folder (visitor's walks only)
};

std::size_t OpenFolderBudget(std::size_t walkers) noexcept
{
    struct rlimit rl {};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<std::size_t>(rl.rlim_cur);
    else if (rl.rlim_cur == RLIM_INFINITY)
        limit = 65536;
    // Half of the descriptors stay with the rest of the program (the window,
    // its icon theme, the sinks); the other half is shared by the walkers.
    const std::size_t share = limit / 2 / std::max<std::size_t>(walkers, 1);
    return std::clamp<std::size_t>(share, 2, 256);
}

TreeWalker::TreeWalker() : reader_(std::make_unique<platform::DirReader>(-1)) {}
TreeWalker::~TreeWalker()
{
    ClearPending();
}

bool ExcludedName(const WalkOptions& options, const char* name) noexcept
{
    if (!options.exclude)
        return false;
    for (const std::string& pattern : *options.exclude)
        if (::fnmatch(pattern.c_str(), name, 0) == 0)
            return true;
    return false;
}

void TreeWalker::SetOptions(const WalkOptions& options)
{
    options_ = options;
    maxOpenFolders_ = std::max<std::size_t>(options.maxOpenFolders, 2);
    disk_.SetExactBtrfs(options.exactBtrfs);
    disk_.SetProbePath(options.probePath);
    disk_.SetProbeTimeout(options.probeTimeoutMs);
    disk_.SetForgetAfter(options.seen ? options.forgetAfter : 0);
    counter_ = EntryCounter{};
}

void EntryCounter::Charge(SeenRegistry* seen, platform::SizeOnDiskReader& disk, const platform::SizeEntry& e, int dirFd,
                          dev_t dev, std::uint32_t row, TreeSums& sums)
{
    const std::int64_t size = e.st.st_size;
    const auto& extents = disk.Extents();
    if (!seen) {
        std::int64_t bytes = e.own;
        for (std::uint32_t i = 0; i < e.count; ++i)
            bytes += static_cast<std::int64_t>(extents[e.first + i].bytes);
        sums.size += size;
        sums.onDisk += bytes;
        sums.totalSize += size;
        sums.totalOnDisk += bytes;
        return;
    }
    if (!spacesKnown_ || spaceDev_ != dev) {
        inodeSpace_ = seen->Space(SeenRegistry::SpaceKind::Inodes, static_cast<std::uint64_t>(dev));
        const std::uint64_t tag = disk.ExtentSpaceOf(dirFd, dev);
        extentsCounted_ = tag != 0;
        if (extentsCounted_)
            extentSpace_ = seen->Space(SeenRegistry::SpaceKind::Extents, tag);
        spaceDev_ = dev;
        spacesKnown_ = true;
    }
    // du's rule: an inode met again through another link counts once. Only
    // inodes with several links can be met again, so only they are kept.
    bool forTotal = true;
    if (e.st.st_nlink > 1 && e.st.st_dev == dev) {
        const auto v = seen->Meet(inodeSpace_, static_cast<std::uint64_t>(e.st.st_ino), row);
        if (!v.newForRow)
            return;
        forTotal = v.newForTotal;
    } else if (e.st.st_nlink > 1) {
        // A file bind-mounted from another device: its own device's space.
        const std::uint32_t space =
            seen->Space(SeenRegistry::SpaceKind::Inodes, static_cast<std::uint64_t>(e.st.st_dev));
        const auto v = seen->Meet(space, static_cast<std::uint64_t>(e.st.st_ino), row);
        if (!v.newForRow)
            return;
        forTotal = v.newForTotal;
    }
    sums.size += size;
    sums.onDisk += e.own;
    if (forTotal) {
        sums.totalSize += size;
        sums.totalOnDisk += e.own;
    }
    for (std::uint32_t i = 0; i < e.count; ++i) {
        const platform::DiskExtent& x = extents[e.first + i];
        if (!extentsCounted_) {
            sums.onDisk += static_cast<std::int64_t>(x.bytes);
            continue;
        }
        // Reflinks and snapshots share extents: each counts once per row and
        // once in the totals. An inode the totals have from another link
        // brings nothing new to them, even an extent forgotten since (see
        // ForgetUnshared); nor may it take an extent from them: the thread
        // that counts the inode there may meet its extents only after this one.
        const auto v = seen->Meet(extentSpace_, x.bytenr, row, forTotal);
        if (v.newForRow)
            sums.onDisk += static_cast<std::int64_t>(x.bytes);
        if (v.newForTotal)
            sums.totalOnDisk += static_cast<std::int64_t>(x.bytes);
    }
}

void EntryCounter::ForgetUnshared(SeenRegistry* seen, platform::SizeOnDiskReader& disk, int dirFd, dev_t dev)
{
    unshared_.clear();
    disk.TakeUnshared(unshared_);
    if (!seen || unshared_.empty())
        return;
    // The reader's lot is of one file system at a time, the one dev is on.
    const std::uint64_t tag = disk.ExtentSpaceOf(dirFd, dev);
    if (tag == 0)
        return;
    const std::uint32_t space = seen->Space(SeenRegistry::SpaceKind::Extents, tag);
    for (const std::uint64_t id : unshared_)
        seen->Forget(space, id);
}

std::string TreeWalker::PathOfTop(const char* child) const
{
    std::string p = reportBase_;
    for (std::size_t k = 1; k < frames_.size(); ++k) {
        p += '/';
        p += arena_.data() + frames_[k].nameOffset;
    }
    if (child) {
        p += '/';
        p += child;
    }
    return p;
}

void TreeWalker::NoteUnreadable(const char* child, int error, bool folder)
{
    if (visitor_)
        visitor_->Unreadable(PathOfTop(child), error, folder);
    if (!options_.gaps)
        return;
    (folder ? options_.gaps->UnreadableFolders : options_.gaps->UnmeasuredEntries)
        .fetch_add(1, std::memory_order_relaxed);
    options_.gaps->Name(PathOfTop(child), error);
}

bool TreeWalker::FoldersLeft() const noexcept
{
    for (std::size_t k = 0; k < frames_.size(); ++k) {
        const std::size_t end = k + 1 < frames_.size() ? frames_[k + 1].namesBegin : arena_.size();
        if (frames_[k].next < end)
            return true;
    }
    return false;
}

void TreeWalker::KeepFolder(const char* name)
{
    if (platform::IsStagingFolderName(name)) {
        if (options_.passedOver)
            options_.passedOver->fetch_add(1, std::memory_order_relaxed);
        if (visitor_)
            stagingNames_.append(name, std::strlen(name) + 1);
        return;
    }
    arena_.append(name, std::strlen(name) + 1);
}

void TreeWalker::MeasurePending(int anchorFd, dev_t dev)
{
    if (pending_.empty())
        return;
    for (std::size_t i = 0; i < pending_.size(); ++i)
        pending_[i].name = pendingNames_.data() + pendingOffsets_[i];
    disk_.MeasureBatch(anchorFd, dev, pending_.data(), pending_.size());
    TreeSums here;
    std::int64_t estimated = 0;
    std::int64_t unsettled = 0;
    std::uint32_t reasons = 0;
    for (const platform::SizeEntry& e : pending_) {
        counter_.Charge(options_.seen, disk_, e, anchorFd, dev, row_, here);
        estimated += e.estimate ? 1 : 0;
        unsettled += e.unsettled ? 1 : 0;
        if (e.estimate)
            reasons |= 1u << static_cast<unsigned>(e.estimateReason);
    }
    if (reasons && options_.gaps)
        options_.gaps->EstimateReasons.fetch_or(reasons, std::memory_order_relaxed);
    counter_.ForgetUnshared(options_.seen, disk_, anchorFd, dev);
    if (estimated && options_.gaps)
        options_.gaps->EstimatedFiles.fetch_add(estimated, std::memory_order_relaxed);
    if (unsettled && options_.gaps)
        options_.gaps->UnsettledFiles.fetch_add(unsettled, std::memory_order_relaxed);
    ClearPending();
    sums_->size += here.size;
    sums_->onDisk += here.onDisk;
    sums_->totalSize += here.totalSize;
    sums_->totalOnDisk += here.totalOnDisk;
    sums_->estimated += estimated + unsettled;
    sums_->estimateReasons |= reasons;
    if (options_.progress) {
        options_.progress->Size.fetch_add(here.size, std::memory_order_relaxed);
        options_.progress->CompressedSize.fetch_add(here.onDisk, std::memory_order_relaxed);
    }
}

void TreeWalker::ClearPending() noexcept
{
    pending_.clear();
    pendingFolders_.clear();
    pendingNames_.clear();
    pendingOffsets_.clear();
}

bool TreeWalker::IsAncestor(const FolderId& id) const noexcept
{
    for (const Frame& f : frames_)
        if (f.id == id)
            return true;
    return outer_ && std::find(outer_->begin(), outer_->end(), id) != outer_->end();
}

void TreeWalker::Push(UniqueFd fd, const FolderId& id, std::size_t nameOffset)
{
    Frame f;
    f.fd = std::move(fd);
    f.id = id;
    f.nameOffset = nameOffset;
    f.namesBegin = arena_.size();
    f.next = arena_.size();
    f.pathLength = path_.size();
    frames_.push_back(std::move(f));
    ++openFolders_;
    LimitOpenFolders();
}

void TreeWalker::LimitOpenFolders()
{
    // The root frame and the top frame stay open; the outermost of the others
    // are closed first and reopened when the walk climbs back to them.
    if (openFolders_ > maxOpenFolders_)
        (void)CloseOutermost(frames_.size() - 1);
}

bool TreeWalker::CloseOutermost(std::size_t end)
{
    for (std::size_t i = 1; i < end && i < frames_.size(); ++i) {
        if (frames_[i].fd.valid()) {
            frames_[i].fd.reset();
            --openFolders_;
            return true;
        }
    }
    return false;
}

UniqueFd TreeWalker::OpenFolder(int parentFd, const char* name, std::size_t keepFrom)
{
    // Out of descriptors (other walkers, a low limit): give up outer folders
    // of this walk, which are reopened on the way back, rather than leave a
    // folder out of the sums. Frames from keepFrom on are still needed.
    for (;;) {
        UniqueFd fd = platform::OpenDirectory(parentFd, name);
        if (fd || (errno != EMFILE && errno != ENFILE) || !CloseOutermost(keepFrom))
            return fd;
        maxOpenFolders_ = std::max<std::size_t>(openFolders_, 2);
    }
}

bool TreeWalker::ReopenTop()
{
    // Climbing back to a folder whose descriptor was given up: reopen it from
    // the nearest open ancestor by the names on the stack, checking at every
    // step that the folder is still the same one.
    const std::size_t target = frames_.size() - 1;
    std::size_t from = target;
    while (from > 0 && !frames_[from - 1].fd.valid())
        --from;
    if (from == 0)
        return false; // the root frame is always open; not reached
    int parent = frames_[from - 1].fd.get();
    UniqueFd held;
    for (std::size_t j = from; j <= target; ++j) {
        UniqueFd fd = OpenFolder(parent, arena_.data() + frames_[j].nameOffset, from - 1);
        FolderId id;
        if (!fd || !IdOf(fd.get(), id) || !(id == frames_[j].id))
            return false;
        held = std::move(fd);
        parent = held.get();
    }
    frames_[target].fd = std::move(held);
    ++openFolders_;
    return true;
}

void TreeWalker::DonateShallowest()
{
    // The shallowest folder with subfolders left gives the biggest piece of
    // work away, so an idle walker is kept busy for long with one hand-over.
    for (std::size_t k = 0; k < frames_.size(); ++k) {
        Frame& f = frames_[k];
        const std::size_t end = k + 1 < frames_.size() ? frames_[k + 1].namesBegin : arena_.size();
        if (f.next >= end || !f.fd.valid())
            continue;
        const char* name = arena_.data() + f.next;
        const std::size_t length = std::strlen(name);
        std::vector<FolderId> ancestors;
        ancestors.reserve(k + 1 + (outer_ ? outer_->size() : 0));
        for (std::size_t j = 0; j <= k; ++j)
            ancestors.push_back(frames_[j].id);
        if (outer_)
            ancestors.insert(ancestors.end(), outer_->begin(), outer_->end());
        std::string path = reportBase_;
        for (std::size_t j = 1; j <= k; ++j) {
            path += '/';
            path += arena_.data() + frames_[j].nameOffset;
        }
        path += '/';
        path += name;
        if (options_.donor->Donate(f.fd.get(), name, std::move(ancestors), std::move(path)))
            f.next += length + 1;
        return;
    }
}

void TreeWalker::ListTop()
{
    Frame& top = frames_.back();
    const int dirFd = top.fd.get();
    const dev_t dev = top.id.dev;
    // Where the tree search answers for any inode of the walk's root device,
    // files of many folders share one batch: their inode numbers, far apart
    // within a folder, make long runs across folders. The size helper takes
    // folders of that device too, each with its descriptor. Otherwise
    // (another device) one folder at a time.
    const bool onRoot = dev == frames_.front().id.dev;
    const bool searched = onRoot && disk_.SearchesTree(dirFd, dev);
    bool helped = onRoot && !searched && disk_.HelperAnswers(dirFd, dev);
    bool shared = searched || helped;
    if (!pending_.empty() && !shared)
        MeasurePending(frames_.front().fd.get(), frames_.front().id.dev);
    const int anchor = shared ? frames_.front().fd.get() : dirFd;
    const std::size_t limit = shared ? kSharedBatch : kBatch;
    // The helper is handed each folder's descriptor: a copy of this one is
    // held until its entries are measured, at most as many as the walker may
    // keep folders open.
    const std::size_t folderLimit =
        std::min<std::size_t>(platform::probe::kMaxFolders, std::max<std::size_t>(maxOpenFolders_ / 2, 1));
    int held = -1;
    const auto holdFolder = [&] {
        if (pendingFolders_.size() >= folderLimit)
            MeasurePending(anchor, dev);
        UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!copy && !pending_.empty()) {
            MeasurePending(anchor, dev); // out of descriptors: the waiting folders give theirs back
            copy = UniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        }
        if (!copy) {
            // Still none: this folder is measured on its own, through dirFd.
            helped = false;
            shared = false;
            return;
        }
        held = copy.get();
        pendingFolders_.push_back(std::move(copy));
    };
    reader_->Reset(dirFd, false);
    platform::DirEntry e;
    std::size_t seen = 0;
    while (reader_->Next(e)) {
        // One folder may hold millions of entries: a stop must not wait for all of them.
        if ((++seen & 4095) == 0 && options_.abandon && options_.abandon->load(std::memory_order_relaxed))
            break;
        if (options_.exclude && ExcludedName(options_, e.name)) {
            if (options_.passedOver)
                options_.passedOver->fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (e.type == DT_DIR) {
            KeepFolder(e.name);
            continue;
        }
        platform::SizeEntry entry;
        if (::fstatat(dirFd, e.name, &entry.st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
            if (errno != ENOENT)
                NoteUnreadable(e.name, errno, false);
            continue; // ENOENT: gone since it was listed
        }
        if (S_ISDIR(entry.st.st_mode)) {
            KeepFolder(e.name);
            continue;
        }
        if (helped && S_ISREG(entry.st.st_mode) && entry.st.st_dev == dev) {
            if (held < 0)
                holdFolder();
            entry.folderFd = held; // -1 when measured through dirFd after all
        }
        pendingOffsets_.push_back(pendingNames_.size());
        pendingNames_.append(e.name, std::strlen(e.name) + 1);
        pending_.push_back(entry);
        if (pending_.size() >= limit) {
            MeasurePending(shared ? anchor : dirFd, dev);
            held = -1;
        }
    }
    if (reader_->error() != 0)
        NoteUnreadable(nullptr, reader_->error(), true);
    if (!shared)
        MeasurePending(dirFd, dev);
    if (options_.progress)
        options_.progress->Folders.fetch_add(1, std::memory_order_relaxed);
}

void TreeWalker::ListTopVisiting()
{
    const Frame& top = frames_.back();
    const int dirFd = top.fd.get();
    const dev_t dev = top.id.dev;
    // The whole listing first, names only: what the visitor does to an entry
    // may add a name to the folder (the ntfs-3g rewrite), which the listing
    // must not meet again; and a folder of millions of files keeps its names,
    // not its stats, until they are visited.
    pendingNames_.clear();
    pendingOffsets_.clear();
    stagingNames_.clear();
    reader_->Reset(dirFd, false);
    platform::DirEntry e;
    std::size_t seen = 0;
    struct stat st {};
    while (reader_->Next(e)) {
        if ((++seen & 4095) == 0 && options_.abandon && options_.abandon->load(std::memory_order_relaxed)) {
            stopped_ = true;
            break;
        }
        if (options_.exclude && ExcludedName(options_, e.name)) {
            if (options_.passedOver)
                options_.passedOver->fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (e.type == DT_DIR) {
            KeepFolder(e.name);
            continue;
        }
        if (e.type == DT_UNKNOWN) {
            if (::fstatat(dirFd, e.name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
                if (errno != ENOENT)
                    NoteUnreadable(e.name, errno, false);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                KeepFolder(e.name);
                continue;
            }
        }
        pendingOffsets_.push_back(pendingNames_.size());
        pendingNames_.append(e.name, std::strlen(e.name) + 1);
    }
    if (reader_->error() != 0)
        NoteUnreadable(nullptr, reader_->error(), true);
    if (options_.foldersLastFirst) {
        const std::size_t begin = frames_.back().namesBegin;
        reversed_.clear();
        for (std::size_t end = arena_.size(); end > begin;) {
            std::size_t start = end - 1;
            while (start > begin && arena_[start - 1] != '\0')
                --start;
            reversed_.append(arena_, start, end - start);
            end = start;
        }
        arena_.replace(begin, std::string::npos, reversed_);
    }
    // What a killed rewrite left is the visitor's to clear before the files
    // beside it are touched (its second names would make them look linked).
    for (std::size_t at = 0; at < stagingNames_.size(); at += std::strlen(stagingNames_.data() + at) + 1)
        visitor_->StagingFolder(dirFd, stagingNames_.data() + at);
    stagingNames_.clear();
    for (const std::size_t offset : pendingOffsets_) {
        if (stopped_)
            break;
        if (options_.abandon && options_.abandon->load(std::memory_order_relaxed)) {
            stopped_ = true;
            break;
        }
        const char* name = pendingNames_.data() + offset;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
            if (errno != ENOENT)
                NoteUnreadable(name, errno, false);
            continue; // ENOENT: gone since it was listed
        }
        if (S_ISDIR(st.st_mode)) {
            KeepFolder(name); // made a folder since it was listed
            continue;
        }
        if (!visitor_->Entry(dirFd, dev, name, st)) {
            stopped_ = true;
            break;
        }
    }
    pendingNames_.clear();
    pendingOffsets_.clear();
    if (options_.progress)
        options_.progress->Folders.fetch_add(1, std::memory_order_relaxed);
}

void TreeWalker::Measure(int parentFd, const char* name, bool followTop, const std::vector<FolderId>& ancestors,
                         TreeSums& sums, const std::string& fullPath)
{
    visitor_ = nullptr;
    sums_ = &sums;
    Run(parentFd, name, followTop, ancestors, fullPath);
    sums_ = nullptr;
}

bool TreeWalker::Walk(int parentFd, const char* name, const std::string& fullPath, WalkVisitor& visitor)
{
    visitor_ = &visitor;
    TreeSums unused;
    sums_ = &unused;
    Run(parentFd, name, false, {}, fullPath);
    visitor_ = nullptr;
    sums_ = nullptr;
    const int error = errno;
    errno = rootOpened_ ? 0 : error;
    return rootOpened_;
}

void TreeWalker::Run(int parentFd, const char* name, bool followTop, const std::vector<FolderId>& ancestors,
                     const std::string& fullPath)
{
    frames_.clear();
    arena_.clear();
    path_.clear();
    openFolders_ = 0;
    outer_ = &ancestors;
    reportBase_ = fullPath;
    rootOpened_ = false;
    stopped_ = false;
    cutShort_ = false;
    ClearPending();
    const bool visiting = visitor_ != nullptr;
    if (visiting) {
        path_ = fullPath;
        if (path_.empty() || path_.back() != '/')
            path_ += '/';
    }
    UniqueFd rootFd =
        followTop ? platform::OpenDirectoryFollowing(parentFd, name) : platform::OpenDirectory(parentFd, name);
    FolderId rootId;
    if (!rootFd) {
        const int error = errno;
        if (error != ENOENT && visitor_)
            visitor_->Unreadable(reportBase_, error, true);
        if (error != ENOENT && options_.gaps) {
            options_.gaps->UnreadableFolders.fetch_add(1, std::memory_order_relaxed);
            options_.gaps->Name(reportBase_, error);
        }
        errno = error;
        return;
    }
    errno = 0;
    if (!IdOf(rootFd.get(), rootId) || IsAncestor(rootId) || IsPseudoFolder(rootFd.get()))
        return;
    // A folder handed over by another walker was listed but not yet looked at.
    if (options_.oneFileSystem && rootId.dev != options_.device) {
        if (options_.passedOver)
            options_.passedOver->fetch_add(1, std::memory_order_relaxed);
        return;
    }
    rootOpened_ = true;
    if (visiting && !visitor_->EnterFolder(parentFd, name, rootFd.get()))
        return;
    Push(std::move(rootFd), rootId, kNoName);
    if (visiting)
        ListTopVisiting();
    else
        ListTop();

    while (!frames_.empty()) {
        if (stopped_ || (options_.abandon && options_.abandon->load(std::memory_order_relaxed))) {
            cutShort_ = stopped_ || FoldersLeft();
            break;
        }
        if (options_.donor && !visiting && options_.donor->Hungry())
            DonateShallowest();
        Frame& top = frames_.back();
        if (top.next < arena_.size()) {
            const std::size_t offset = top.next;
            const char* childName = arena_.data() + offset;
            const std::size_t nameLength = std::strlen(childName);
            top.next += nameLength + 1;
            if (!top.fd.valid())
                continue; // the folder vanished while it was being walked
            UniqueFd child = OpenFolder(top.fd.get(), childName, frames_.size() - 1);
            FolderId id;
            if (!child) {
                if (errno != ENOENT)
                    NoteUnreadable(childName, errno, true);
                continue;
            }
            if (!IdOf(child.get(), id))
                continue;
            if (id.dev != top.id.dev && IsPseudoFolder(child.get()))
                continue;
            if (options_.oneFileSystem && id.dev != options_.device) {
                if (options_.passedOver)
                    options_.passedOver->fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (IsAncestor(id))
                continue; // a bind mount of one of its own ancestors
            if (visiting) {
                path_.append(childName, nameLength);
                path_ += '/';
                if (!visitor_->EnterFolder(top.fd.get(), childName, child.get())) {
                    path_.resize(top.pathLength);
                    continue;
                }
            }
            Push(std::move(child), id, offset);
            if (visiting)
                ListTopVisiting();
            else
                ListTop();
            continue;
        }

        // Done with the top folder: climb back to its parent.
        arena_.resize(top.namesBegin);
        if (frames_.size() == 1)
            break;
        Frame& parent = frames_[frames_.size() - 2];
        if (visiting)
            path_.resize(parent.pathLength);
        UniqueFd parentFd2;
        if (!parent.fd.valid() && top.fd.valid()) {
            UniqueFd up = platform::OpenDirectory(top.fd.get(), "..");
            FolderId id;
            if (up && IdOf(up.get(), id) && id == parent.id)
                parentFd2 = std::move(up);
        }
        if (top.fd.valid())
            --openFolders_;
        frames_.pop_back();
        Frame& now = frames_.back();
        if (!now.fd.valid()) {
            if (parentFd2) {
                now.fd = std::move(parentFd2);
                ++openFolders_;
            } else if (!ReopenTop()) {
                NoteUnreadable(nullptr, errno, true);
                now.next = arena_.size(); // cannot get back in: skip what is left of it
            }
        }
    }
    // What is left of the last shared batch.
    if (!frames_.empty() && !visiting)
        MeasurePending(frames_.front().fd.get(), frames_.front().id.dev);
    frames_.clear();
    arena_.clear();
    openFolders_ = 0;
    outer_ = nullptr;
}

} // namespace densora::scan
