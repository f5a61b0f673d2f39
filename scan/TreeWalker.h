#pragma once
// Walks a whole folder tree, summing its sizes or telling a visitor what it
// meets, without recursion on the C++ stack and without a heap allocation per
// entry: one explicit stack of folder frames, one name arena and one listing
// buffer per walker, all reused. The program's one walker: the scan, the
// compress job and the estimate all walk with it. A walker is used by one
// thread at a time.
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "scan/ScanGaps.h"
#include "scan/ScanThread.h"
#include "scan/SeenSets.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace densora::scan {

// Identity of a folder, for recognising a folder that is its own ancestor
// (a bind mount of a parent inside itself).
struct FolderId final {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

struct TreeSums final {
    // The row's figures: each inode and each extent once within the row.
    std::int64_t size = 0;
    std::int64_t onDisk = 0;
    // What the row adds to the totals: what no other row has counted yet.
    std::int64_t totalSize = 0;
    std::int64_t totalOnDisk = 0;
    // Files of the row whose size on disk is an estimate, and why (bit
    // 1 << platform::EstimateReason for each reason met), so that the row
    // can say so.
    std::int64_t estimated = 0;
    std::uint32_t estimateReasons = 0;
};

// Adds measured entries to a row's sums and to what the row adds to the
// totals, each inode and each extent once (see SeenRegistry). One per thread.
class EntryCounter final {
public:
    // seen null: every entry counts in full.
    void Charge(SeenRegistry* seen, platform::SizeOnDiskReader& disk, const platform::SizeEntry& e, int dirFd,
                dev_t dev, std::uint32_t row, TreeSums& sums);
    // After a batch of dev is charged: lets go of the extents the reader
    // found no other file refers to.
    void ForgetUnshared(SeenRegistry* seen, platform::SizeOnDiskReader& disk, int dirFd, dev_t dev);

private:
    dev_t spaceDev_ = 0;
    bool spacesKnown_ = false;
    std::uint32_t inodeSpace_ = 0;
    std::uint32_t extentSpace_ = 0;
    bool extentsCounted_ = false;
    std::vector<std::uint64_t> unshared_;
};

// Lets idle walkers of a pool take over part of a busy walker's tree.
class WorkDonor {
public:
    virtual ~WorkDonor() = default;
    // Cheap; asked once per folder: does some walker wait for work?
    [[nodiscard]] virtual bool Hungry() const noexcept = 0;
    // Hands over the subfolder `name` of parentFd (the donor duplicates the
    // descriptor), with the folders above it and its path (for naming what
    // cannot be read). False: walk it yourself.
    virtual bool Donate(int parentFd, const char* name, std::vector<FolderId> ancestors, std::string path) = 0;
};

// What a walk does at its entries besides finding its way through the tree:
// switching compression (the compress job), counting what there is to do,
// collecting files (the estimate). Without one the walker measures (its own
// way, batched across folders). Every walk shares the walker's rules: the
// descriptor budget, loop checks, one file system, exclude globs, staging
// folders passed over, unreadable folders reported.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // A folder about to be listed (also the walk's root): parentFd holds it
    // as name, folderFd is open on it. False: it is neither listed nor
    // entered, nor anything below it.
    virtual bool EnterFolder(int parentFd, const char* name, int folderFd) = 0;
    // An entry that is not a folder, once its folder was listed to the end
    // (so what the visitor adds to the folder is never met). dirDev is the
    // folder's device. False: the walk stops here (asked to stop).
    virtual bool Entry(int dirFd, dev_t dirDev, const char* name, const struct stat& st) = 0;
    // A folder that could not be opened or listed to the end, or an entry
    // that could not be looked at (ENOENT, gone since it was listed, is not
    // reported). path names it in full.
    virtual void Unreadable(const std::string& path, int error, bool folder) = 0;
    // A staging folder of the ntfs-3g rewrite met in the folder dirFd, once
    // that folder is listed and before its entries are told; it is never
    // entered (and counted as passed over) whatever the visitor does here.
    virtual void StagingFolder(int /*dirFd*/, const char* /*name*/) {}
};

struct WalkOptions final {
    // When set and true, the walk stops at the next folder.
    const std::atomic<bool>* abandon = nullptr;
    TWalkProgress* progress = nullptr;
    // Only for measuring: a visitor's walk stays on one walker.
    WorkDonor* donor = nullptr;
    bool exactBtrfs = true;
    // Extents that may be shared with no other file gather in lots of this
    // many before the size reader asks which can be forgotten (0: never).
    std::size_t forgetAfter = 0;
    // The size helper for ordinary users on btrfs ("" beside the executable, "none").
    std::string probePath;
    int probeTimeoutMs = 30000; // before the helper is given up on
    // Shared by the walkers of one scan: what was counted already (none:
    // each walk counts each inode and extent once on its own), and what
    // could not be measured (none: not reported).
    SeenRegistry* seen = nullptr;
    TScanGaps* gaps = nullptr;
    // Descriptors of outer folders kept open at once (see OpenFolderBudget).
    std::size_t maxOpenFolders = 64;
    // Left out on request, each counted in passedOver (when set): folders on
    // another device than `device` (oneFileSystem), and entries whose name
    // matches one of the exclude globs (fnmatch), at every depth.
    bool oneFileSystem = false;
    dev_t device = 0;
    const std::vector<std::string>* exclude = nullptr;
    std::atomic<std::int64_t>* passedOver = nullptr;
    // A visitor's walk enters a folder's subfolders last listed first (the
    // order the estimate's sample was always drawn in; measuring ignores it).
    bool foldersLastFirst = false;
};

// True when name matches one of the globs of options.exclude.
[[nodiscard]] bool ExcludedName(const WalkOptions& options, const char* name) noexcept;

class TreeWalker final {
public:
    TreeWalker();
    ~TreeWalker();
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    void SetOptions(const WalkOptions& options);
    // The row whose tree is measured next (an index chosen by the caller).
    void SetRow(std::uint32_t row) noexcept { row_ = row; }

    // Measures the folder `name` relative to parentFd (AT_FDCWD for a path),
    // adding its tree to sums. followTop: the name may be a symbolic link to a
    // folder (a path the user gave); inside the tree links are never followed.
    // ancestors: folders above it that must not be entered again. fullPath
    // names what could not be read; it ends without "/".
    void Measure(int parentFd, const char* name, bool followTop, const std::vector<FolderId>& ancestors, TreeSums& sums,
                 const std::string& fullPath = {});

    // Walks the folder `name` of parentFd (never a symbolic link) with the
    // options' rules, telling visitor what it meets; fullPath names it (no
    // trailing "/"). False when the folder itself could not be opened
    // (errno set; visitor.Unreadable was told unless errno is ENOENT) or is
    // left out (then errno is 0).
    bool Walk(int parentFd, const char* name, const std::string& fullPath, WalkVisitor& visitor);

    // During a visitor's call: the path of the folder being listed, with a
    // trailing "/" (kept per level by names, not by a full path per folder).
    [[nodiscard]] const std::string& FolderPath() const noexcept { return path_; }
    // After a walk: did a stop (abandon, or the visitor) leave part of it unvisited?
    [[nodiscard]] bool CutShort() const noexcept { return cutShort_; }

private:
    // The walk itself, shared by Measure and Walk (visitor_ null: measure).
    void Run(int parentFd, const char* name, bool followTop, const std::vector<FolderId>& ancestors,
             const std::string& fullPath);
    void ListTopVisiting();
    // A subfolder name met in a listing: kept for later, or passed over.
    void KeepFolder(const char* name);
    // Subfolders still to visit anywhere on the stack?
    [[nodiscard]] bool FoldersLeft() const noexcept;
    struct Frame;
    void Push(platform::UniqueFd fd, const FolderId& id, std::size_t nameOffset);
    void ListTop();
    bool ReopenTop();
    bool IsAncestor(const FolderId& id) const noexcept;
    void LimitOpenFolders();
    // Closes the outermost open frame among 1 .. end-1 (never the root frame).
    bool CloseOutermost(std::size_t end);
    platform::UniqueFd OpenFolder(int parentFd, const char* name, std::size_t keepFrom);
    void DonateShallowest();
    // Measures the collected entries of the top folder and counts them.
    void MeasurePending(int anchorFd, dev_t dev);
    void ClearPending() noexcept;
    // The top folder's path (or one of its entries') for a report of what failed.
    std::string PathOfTop(const char* child) const;
    void NoteUnreadable(const char* child, int error, bool folder);

    WalkOptions options_;
    platform::SizeOnDiskReader disk_;
    std::unique_ptr<platform::DirReader> reader_; // one listing buffer, reused
    std::vector<Frame> frames_;
    std::string arena_; // NUL-terminated names of subfolders still to visit
    std::string path_;  // the top folder's path, only maintained for a visitor
    const std::vector<FolderId>* outer_ = nullptr;
    std::size_t openFolders_ = 0;
    std::size_t maxOpenFolders_ = 64;
    std::uint32_t row_ = 0;
    TreeSums* sums_ = nullptr; // of the running Measure
    // Folders whose entries wait for the size helper: a descriptor each.
    std::vector<platform::UniqueFd> pendingFolders_;
    std::string reportBase_;
    // Entries of the top folder waiting to be measured, their names copied.
    std::vector<platform::SizeEntry> pending_;
    std::string pendingNames_;
    std::vector<std::size_t> pendingOffsets_;
    EntryCounter counter_;
    WalkVisitor* visitor_ = nullptr;
    bool rootOpened_ = false;
    bool stopped_ = false; // the visitor asked to stop
    bool cutShort_ = false;
    // Staging folders met in the top folder's listing (visitor's walks only).
    std::string stagingNames_;
    std::string reversed_; // foldersLastFirst: the top folder's names, turned round
};

// How many folders one walker keeps open at once, given how many walkers run
// side by side: a share of the process's descriptor limit.
[[nodiscard]] std::size_t OpenFolderBudget(std::size_t walkers) noexcept;

} // namespace densora::scan
