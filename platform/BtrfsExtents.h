#pragma once
// The btrfs tree search that tells what an inode's data takes on disk: one
// search covers a run of nearby inode numbers, and the items are routed to
// the inodes they belong to. Used directly by a privileged process and by
// the size helper on behalf of an ordinary user. No dependency but the kernel
// headers, so the helper stays small.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace densora::platform {

// One data extent on disk: its disk byte number and what it occupies there
// (compressed extents at their compressed size).
struct DiskExtent final {
    std::uint64_t bytenr = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const DiskExtent&, const DiskExtent&) = default;
};

struct InodeQuery final {
    std::uint64_t ino = 0;
    std::int64_t blocksBytes = 0; // st_blocks × 512, for data not yet in the tree
    std::uint32_t blockSize = 4096;
    // Not 0: the inode is answered only if it has a name in the folder with
    // this inode number (same subvolume), see InodeAnswer::named.
    std::uint64_t parent = 0;
};

struct InodeAnswer final {
    // Bytes that belong to this inode alone: inline data, and data still in
    // memory (counted as it will land, uncompressed).
    std::int64_t own = 0;
    // The inode's extents, each once, in the caller's extent list.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    // The query's parent holds a name of the inode: the tree has its back
    // reference to that folder (INODE_REF, or INODE_EXTREF for many links).
    // Always true for a query without a parent.
    bool named = true;
    // Part of `own` is data still in memory: how it will land (compressed or
    // not) is not known yet, so that part is a guess.
    bool unsettled = false;
    // Named by the query's parent, but the admission refused the inode (see
    // ExtentSearch::SetAdmission): answered as not named.
    bool withheld = false;
};

// Whether an inode that its query's folder names may be answered at all:
// the size helper answers only files the user could read. Asked once an
// inode's items are in, before anything of it is handed out.
class Admission {
public:
    virtual ~Admission() = default;
    // query: the index into the queries given to Search; name: one name the
    // query's parent folder holds of the inode, its raw bytes.
    virtual bool Admit(std::size_t query, std::string_view name) = 0;
};

class ExtentSearch final {
public:
    ExtentSearch();
    ~ExtentSearch();
    ExtentSearch(const ExtentSearch&) = delete;
    ExtentSearch& operator=(const ExtentSearch&) = delete;

    // Answers every query from searches through anchorFd, whose subvolume
    // holds the inodes. Extents are appended to extents. Returns 0, or the
    // errno of the failed search (EPERM without CAP_SYS_ADMIN), answers then
    // unspecified.
    int Search(int anchorFd, const InodeQuery* queries, std::size_t n, InodeAnswer* answers,
               std::vector<DiskExtent>& extents);

    // Asks admission about every inode its query's folder names (queries
    // with a parent only); one not admitted is answered as not named, none
    // of its extents is in the list and none is ever told unshared. Null
    // (the default): each named inode is answered. Not owned.
    void SetAdmission(Admission* admission) noexcept { admission_ = admission; }
    // At most this many extents a Search appends; one that would append
    // more stops and returns E2BIG (its answers are then unspecified, as
    // for any failed search). 0 (the default): no bound.
    void SetMostExtents(std::size_t most) noexcept { mostExtents_ = most; }

    // How many search calls were made (for the benchmark's notes).
    [[nodiscard]] std::uint64_t Calls() const noexcept { return calls_; }

    // Extents this search reported that no other file extent item refers
    // to: a walk cannot meet them again, so whoever remembers them to count
    // them once may forget them. Their disk byte numbers are appended to out
    // and handed out once. They are found in lots: an extent that may be
    // such waits until `after` of them have gathered, then the extent tree
    // is asked about the lot, sorted, in a few searches. 0 (the default)
    // asks nothing and finds none. The lot costs 16 bytes an extent.
    void SetForgetAfter(std::size_t after) noexcept { forgetAfter_ = after; }
    void TakeUnshared(std::vector<std::uint64_t>& out);

private:
    struct Candidate {
        std::uint64_t bytenr = 0;
        std::uint64_t bytes = 0;
    };
    // Commits the running transaction of anchorFd's file system and waits
    // for it: until then the extent tree's reference counts lag behind (a
    // reflink made a moment ago is not in them yet). False: not done.
    static bool Settle(int anchorFd);
    // The last snapshot generation of anchorFd's subvolume, UINT64_MAX when
    // it cannot be told.
    std::uint64_t LastSnapshot(int anchorFd, std::size_t exhausted);
    // Puts the extents of the last search that may be unshared in the lot
    // (fsid: the file system searched).
    void Gather(int anchorFd, const unsigned char* fsid, std::size_t exhausted);
    // Asks the extent tree about the lot; the ones referred to once go to unshared_.
    void Sweep(int anchorFd, std::size_t exhausted);
    struct Fresh {
        std::uint64_t bytenr = 0;
        std::uint64_t bytes = 0;
        std::uint64_t generation = 0; // of the file extent item
    };
    std::vector<Fresh> fresh_; // of the search under way
    std::size_t forgetAfter_ = 0;
    Admission* admission_ = nullptr;
    std::size_t mostExtents_ = 0;
    std::vector<Candidate> lot_;
    std::vector<std::uint64_t> unshared_;
    // The file system the lot belongs to (disk byte numbers are its own),
    // and whether its counts could be settled.
    std::array<std::uint8_t, 16> lotFs_{};
    bool lotFsKnown_ = false;
    bool settled_ = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lastSnapshots_; // subvolume id, generation

    struct Ordered {
        std::uint64_t ino = 0;
        std::uint32_t query = 0;
    };
    std::unique_ptr<std::uint64_t[]> buffer_;
    std::vector<Ordered> order_; // the queries by inode number
    std::uint64_t calls_ = 0;
};

// How an inode's data is stored, in logical bytes by btrfs' compression
// number (0 none, 1 zlib, 2 lzo, 3 zstd; `other` for numbers a later kernel
// may add). Holes and preallocated ranges hold no data and are left out.
struct StoredCompression final {
    std::array<std::uint64_t, 4> bytes{};
    std::uint64_t other = 0;
    // Bytes stored with any compression at all.
    [[nodiscard]] std::uint64_t Encoded() const noexcept { return bytes[1] + bytes[2] + bytes[3] + other; }
    [[nodiscard]] std::uint64_t Total() const noexcept { return bytes[0] + Encoded(); }
};

// Reads the data items of the open file fd from its subvolume's tree (needs
// CAP_SYS_ADMIN): 0, or the errno of the failed search (EPERM without it).
int ReadStoredCompression(int fd, StoredCompression& out);

// Sum of bytes over extents, each disk byte number once (sorts the slice).
std::uint64_t DedupExtents(std::vector<DiskExtent>& extents, std::size_t from);

// Walks the items of one search result (btrfs_ioctl_search_header + item),
// calling fn(objectid, type, offset, item, length) for each whole one. Stops
// at the first item that does not fit the bytes given. Returns the bytes used.
template <typename Fn>
std::size_t ForEachSearchItem(const unsigned char* buf, std::size_t bytes, std::uint32_t count, Fn&& fn);

} // namespace densora::platform

#include "platform/BtrfsExtents.inl"
