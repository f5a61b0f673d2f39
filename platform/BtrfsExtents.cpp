#include "platform/BtrfsExtents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace densora::platform {

namespace {

// Result buffer of one tree search, 128 KiB. For every leaf it visits the
// kernel first touches each page of the buffer left (fault_in_writeable):
// 512 KiB cost more in that than the extra calls of a smaller buffer. A run
// is known to be exhausted when the room left holds the largest item this
// file system can have (a leaf, 16 KiB unless made otherwise), so a 128 KiB
// buffer answers most runs in one call: on the bench's million files 28,800
// calls instead of 25,700 with 512 KiB, and less processor time (64 KiB:
// more calls, more time).
constexpr std::size_t kBufferWords = 16384;
// btrfs' largest node size: no item is bigger.
constexpr std::size_t kLargestLeaf = 65536;
// Inode numbers at most this far apart share a search: the items of the
// inodes between (folders, files of other folders) cost less to skip than a
// search of their own, which scans the rest of its leaf anyway.
constexpr std::uint64_t kRunGap = 48;

template <typename T>
T ReadPacked(const unsigned char* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Per inode while its items arrive.
struct Tally {
    std::int64_t inlineBytes = 0;
    std::uint64_t referenced = 0;       // logical bytes the items cover
    std::vector<std::uint64_t> parents; // folders holding a name of it
    // One name in each of those folders, beside parents, when asked for
    // (an admission wants one).
    std::vector<std::string> names;
};

// The first name of an INODE_REF item (btrfs_inode_ref, packed, then the
// name); empty when the item is cut short.
std::string FirstRefName(const unsigned char* item, std::size_t len)
{
    constexpr std::size_t kFixed = sizeof(btrfs_inode_ref);
    if (len < kFixed)
        return {};
    const std::size_t nameLen = ReadPacked<std::uint16_t>(item + offsetof(btrfs_inode_ref, name_len));
    if (nameLen > len - kFixed)
        return {};
    return std::string(reinterpret_cast<const char*>(item + kFixed), nameLen);
}

// The folders an INODE_EXTREF item names (several entries may share one
// item when their hashes collide): btrfs_inode_extref, packed.
void AddExtrefParents(const unsigned char* item, std::size_t len, std::vector<std::uint64_t>& parents,
                      std::vector<std::string>* names)
{
    constexpr std::size_t kFixed = sizeof(btrfs_inode_extref);
    std::size_t at = 0;
    while (len - at >= kFixed) {
        parents.push_back(ReadPacked<std::uint64_t>(item + at + offsetof(btrfs_inode_extref, parent_objectid)));
        const std::size_t nameLen = ReadPacked<std::uint16_t>(item + at + offsetof(btrfs_inode_extref, name_len));
        if (names) {
            const bool whole = nameLen <= len - at - kFixed;
            names->push_back(whole ? std::string(reinterpret_cast<const char*>(item + at + kFixed), nameLen)
                                   : std::string());
        }
        at += kFixed + nameLen;
        if (at > len)
            break;
    }
}

// True when it added a data extent; generation is then the item's.
bool AddItem(const unsigned char* item, std::size_t len, Tally& t, std::vector<DiskExtent>& extents,
             std::uint64_t& generation)
{
    constexpr std::size_t kInlineStart = offsetof(btrfs_file_extent_item, disk_bytenr);
    if (len < kInlineStart)
        return false;
    const std::uint8_t kind = item[offsetof(btrfs_file_extent_item, type)];
    if (kind == BTRFS_FILE_EXTENT_INLINE) {
        t.inlineBytes += static_cast<std::int64_t>(len - kInlineStart);
        t.referenced += ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, ram_bytes));
        return false;
    }
    if (len < sizeof(btrfs_file_extent_item))
        return false;
    const auto bytenr = ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, disk_bytenr));
    if (bytenr == 0)
        return false; // a hole
    // Preallocated extents occupy their space like written ones.
    t.referenced += ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, num_bytes));
    extents.push_back({bytenr, ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, disk_num_bytes))});
    generation = ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, generation));
    return true;
}

// Searches the keys from (minObject, minType, 0) to (maxObject, maxType,
// max) of one tree (0: the subvolume of fd), calling fn for each item, and
// goes on after the last key returned until the range is exhausted; 0 or
// an errno.
template <typename Fn>
int SearchRange(int fd, btrfs_ioctl_search_args_v2* args, std::size_t bufferBytes, std::size_t exhausted,
                std::uint64_t& calls, std::uint64_t treeId, std::uint64_t minObject, std::uint32_t minType,
                std::uint64_t maxObject, std::uint32_t maxType, Fn&& fn, const bool* stop = nullptr)
{
    std::uint64_t minOffset = 0;
    for (;;) {
        std::memset(&args->key, 0, sizeof args->key);
        args->key.tree_id = treeId;
        args->key.min_objectid = minObject;
        args->key.max_objectid = maxObject;
        args->key.min_type = minType;
        args->key.max_type = maxType;
        args->key.min_offset = minOffset;
        args->key.max_offset = UINT64_MAX;
        args->key.max_transid = UINT64_MAX;
        args->key.nr_items = UINT32_MAX;
        args->buf_size = bufferBytes;
        ++calls;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0)
            return errno != 0 ? errno : EIO;
        const std::uint32_t count = args->key.nr_items;
        if (count == 0)
            return 0;
        std::uint64_t lastObject = 0;
        std::uint32_t lastType = 0;
        std::uint64_t lastOffset = 0;
        const std::size_t used =
            ForEachSearchItem(reinterpret_cast<const unsigned char*>(args->buf), bufferBytes, count,
                              [&](std::uint64_t objectid, std::uint32_t type, std::uint64_t offset,
                                  const unsigned char* item, std::size_t len) {
                                  lastObject = objectid;
                                  lastType = type;
                                  lastOffset = offset;
                                  fn(objectid, type, offset, item, len);
                              });
        // The kernel stops early only when the next item does not fit; with
        // room for the largest item left, the range is exhausted.
        if (bufferBytes - used >= exhausted || (stop && *stop))
            return 0;
        if (lastOffset != UINT64_MAX) {
            minObject = lastObject;
            minType = lastType;
            minOffset = lastOffset + 1;
        } else if (lastType < maxType) {
            minObject = lastObject;
            minType = lastType + 1;
            minOffset = 0;
        } else if (lastObject < maxObject) {
            minObject = lastObject + 1;
            minType = 0;
            minOffset = 0;
        } else {
            return 0;
        }
    }
}

// Extents of a sorted lot at most this far apart share one search of the
// extent tree: the items of other extents between cost less to skip than a
// search of their own.
constexpr std::uint64_t kLotGap = 1u << 20;

} // namespace

int ReadStoredCompression(int fd, StoredCompression& out)
{
    out = StoredCompression{};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    constexpr std::size_t kWords = 8192; // 64 KiB: room for a leaf's worth of items per call
    auto storage = std::make_unique_for_overwrite<std::uint64_t[]>(kWords);
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage.get());
    const std::size_t bufferBytes = kWords * sizeof(std::uint64_t) - sizeof(btrfs_ioctl_search_args_v2);
    std::uint64_t calls = 0;
    const std::uint64_t ino = st.st_ino;
    return SearchRange(
        fd, args, bufferBytes, kLargestLeaf + sizeof(btrfs_ioctl_search_header), calls, 0, ino, BTRFS_EXTENT_DATA_KEY,
        ino, BTRFS_EXTENT_DATA_KEY,
        [&](std::uint64_t objectid, std::uint32_t type, std::uint64_t, const unsigned char* item, std::size_t len) {
            constexpr std::size_t kInlineStart = offsetof(btrfs_file_extent_item, disk_bytenr);
            if (objectid != ino || type != BTRFS_EXTENT_DATA_KEY || len < kInlineStart)
                return;
            const std::uint8_t kind = item[offsetof(btrfs_file_extent_item, type)];
            const std::uint8_t compression = item[offsetof(btrfs_file_extent_item, compression)];
            std::uint64_t bytes = 0;
            if (kind == BTRFS_FILE_EXTENT_INLINE) {
                bytes = ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, ram_bytes));
            } else if (kind == BTRFS_FILE_EXTENT_REG && len >= sizeof(btrfs_file_extent_item) &&
                       ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, disk_bytenr)) != 0) {
                bytes = ReadPacked<std::uint64_t>(item + offsetof(btrfs_file_extent_item, num_bytes));
            }
            if (bytes == 0)
                return; // a hole or preallocated: no data
            if (compression < out.bytes.size())
                out.bytes[compression] += bytes;
            else
                out.other += bytes;
        });
}

std::uint64_t DedupExtents(std::vector<DiskExtent>& extents, std::size_t from)
{
    // One disk extent may back several ranges of one file (partial
    // overwrites, clones within the file): it occupies its space once.
    auto begin = extents.begin() + static_cast<std::ptrdiff_t>(from);
    if (extents.size() - from > 1) {
        std::sort(begin, extents.end(), [](const DiskExtent& a, const DiskExtent& b) { return a.bytenr < b.bytenr; });
        extents.erase(std::unique(begin, extents.end(),
                                  [](const DiskExtent& a, const DiskExtent& b) { return a.bytenr == b.bytenr; }),
                      extents.end());
        begin = extents.begin() + static_cast<std::ptrdiff_t>(from);
    }
    std::uint64_t sum = 0;
    for (auto it = begin; it != extents.end(); ++it)
        sum += it->bytes;
    return sum;
}

// Not cleared: the kernel writes what it returns, and pages never written
// are never touched.
ExtentSearch::ExtentSearch() : buffer_(std::make_unique_for_overwrite<std::uint64_t[]>(kBufferWords)) {}
ExtentSearch::~ExtentSearch() = default;

int ExtentSearch::Search(int anchorFd, const InodeQuery* queries, std::size_t n, InodeAnswer* answers,
                         std::vector<DiskExtent>& extents)
{
    // Sorted with the inode numbers beside the indices: a comparison that
    // looks both up in the queries reads two scattered records of thousands.
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        order_[i] = Ordered{queries[i].ino, static_cast<std::uint32_t>(i)};
    std::sort(order_.begin(), order_.end(),
              [](const Ordered& a, const Ordered& b) { return a.ino != b.ino ? a.ino < b.ino : a.query < b.query; });

    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer_.get());
    const std::size_t bufferBytes = kBufferWords * sizeof(std::uint64_t) - sizeof(btrfs_ioctl_search_args_v2);
    // No item is larger than a leaf of this file system (16 KiB unless made
    // otherwise); the largest leaf btrfs allows when it cannot be asked.
    std::size_t largestItem = kLargestLeaf;
    btrfs_ioctl_fs_info_args fsInfo{};
    if (::ioctl(anchorFd, BTRFS_IOC_FS_INFO, &fsInfo) == 0 && fsInfo.nodesize > 0 && fsInfo.nodesize <= kLargestLeaf)
        largestItem = fsInfo.nodesize;
    const std::size_t exhausted = largestItem + sizeof(btrfs_ioctl_search_header);

    fresh_.clear();
    Tally tally; // emptied after each inode
    const std::size_t extentsAtStart = extents.size();
    bool tooMany = false;
    std::size_t runBegin = 0;
    while (runBegin < n) {
        std::size_t runEnd = runBegin + 1;
        while (runEnd < n && order_[runEnd].ino - order_[runEnd - 1].ino <= kRunGap)
            ++runEnd;
        const std::uint64_t lo = order_[runBegin].ino;
        const std::uint64_t hi = order_[runEnd - 1].ino;

        // Items arrive in key order: one inode after the other.
        std::size_t at = runBegin; // the query whose items come now
        std::size_t extentsFrom = extents.size();
        std::size_t freshFrom = fresh_.size(); // the lot's candidates of the inode at hand
        // One admission per inode (the same inode may be asked for through
        // several folders: its rights are its own), through the first query
        // whose folder names it, by that name.
        const auto admits = [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k <= last; ++k) {
                const std::size_t query = order_[k].query;
                if (!answers[query].named)
                    continue;
                const std::uint64_t parent = queries[query].parent;
                if (parent == 0)
                    return true; // nothing to be named by: not the helper's kind of query
                const auto it = std::find(tally.parents.begin(), tally.parents.end(), parent);
                const auto index = static_cast<std::size_t>(it - tally.parents.begin());
                return admission_->Admit(query, index < tally.names.size() ? std::string_view(tally.names[index])
                                                                           : std::string_view());
            }
            return true; // named nowhere: answered as such anyway
        };
        const auto finish = [&](std::size_t k) {
            InodeAnswer& a = answers[order_[k].query];
            DedupExtents(extents, extentsFrom);
            a.first = static_cast<std::uint32_t>(extentsFrom);
            a.count = static_cast<std::uint32_t>(extents.size() - extentsFrom);
            const InodeQuery& q = queries[order_[k].query];
            const std::uint64_t bs = q.blockSize > 0 ? q.blockSize : 4096;
            const std::uint64_t settled = (tally.referenced + bs - 1) / bs * bs;
            const std::int64_t pending = q.blocksBytes - static_cast<std::int64_t>(settled);
            a.own = tally.inlineBytes + (pending > 0 ? pending : 0);
            a.unsettled = pending > 0;
            tally.inlineBytes = 0;
            tally.referenced = 0;
            extentsFrom = extents.size();
        };
        const auto advanceTo = [&](std::uint64_t ino) {
            while (at < runEnd && order_[at].ino < ino) {
                finish(at);
                // The same inode twice in a batch (two links): the same
                // figures, but each query's own folder must hold a name of it.
                const std::size_t first = at;
                while (at + 1 < runEnd && order_[at + 1].ino == order_[first].ino)
                    answers[order_[++at].query] = answers[order_[first].query];
                for (std::size_t k = first; k <= at; ++k) {
                    const std::uint64_t parent = queries[order_[k].query].parent;
                    answers[order_[k].query].named =
                        parent == 0 ||
                        std::find(tally.parents.begin(), tally.parents.end(), parent) != tally.parents.end();
                }
                if (admission_ && !admits(first, at)) {
                    // Nothing of it leaves: not its figures, not its extents,
                    // not (through the lot) whether another file shares them.
                    extents.resize(answers[order_[first].query].first);
                    extentsFrom = extents.size();
                    fresh_.resize(freshFrom);
                    for (std::size_t k = first; k <= at; ++k) {
                        InodeAnswer& a = answers[order_[k].query];
                        a.withheld = a.named;
                        a.named = false;
                        a.count = 0;
                        a.own = 0;
                    }
                }
                freshFrom = fresh_.size();
                tally.parents.clear();
                tally.names.clear();
                ++at;
            }
        };

        // From the first inode's back references on: they come just before
        // its data, in the same leaves.
        const auto route = [&](std::uint64_t objectid, std::uint32_t type, std::uint64_t offset,
                               const unsigned char* item, std::size_t len) {
            if (type != BTRFS_EXTENT_DATA_KEY && type != BTRFS_INODE_REF_KEY && type != BTRFS_INODE_EXTREF_KEY)
                return;
            advanceTo(objectid);
            if (at >= runEnd || order_[at].ino != objectid)
                return;
            if (type == BTRFS_INODE_REF_KEY) {
                tally.parents.push_back(offset); // keyed by the folder
                if (admission_)
                    tally.names.push_back(FirstRefName(item, len));
                return;
            }
            if (type == BTRFS_INODE_EXTREF_KEY) {
                AddExtrefParents(item, len, tally.parents, admission_ ? &tally.names : nullptr);
                return;
            }
            if (tooMany)
                return;
            std::uint64_t generation = 0;
            const bool added = AddItem(item, len, tally, extents, generation);
            if (added && mostExtents_ > 0 && extents.size() - extentsAtStart > mostExtents_) {
                tooMany = true;
                return;
            }
            if (!added || forgetAfter_ == 0)
                return;
            // Only an extent of an inode its folder names may go in the lot
            // (its back references came first): the helper tells nothing of
            // inodes it does not answer.
            const std::uint64_t parent = queries[order_[at].query].parent;
            if (parent == 0 || std::find(tally.parents.begin(), tally.parents.end(), parent) != tally.parents.end())
                fresh_.push_back({extents.back().bytenr, extents.back().bytes, generation});
        };
        const int error = SearchRange(anchorFd, args, bufferBytes, exhausted, calls_, 0 /* the anchor's subvolume */,
                                      lo, BTRFS_INODE_REF_KEY, hi, BTRFS_EXTENT_DATA_KEY, route, &tooMany);
        if (error != 0)
            return error;
        if (tooMany)
            return E2BIG;
        advanceTo(UINT64_MAX);
        runBegin = runEnd;
    }
    if (!fresh_.empty() && fsInfo.nodesize > 0)
        Gather(anchorFd, fsInfo.fsid, exhausted);
    if (forgetAfter_ > 0 && lot_.size() >= forgetAfter_)
        Sweep(anchorFd, exhausted);
    return 0;
}

void ExtentSearch::Gather(int anchorFd, const unsigned char* fsid, std::size_t exhausted)
{
    if (!lotFsKnown_ || std::memcmp(lotFs_.data(), fsid, lotFs_.size()) != 0) {
        // Another file system: its disk byte numbers are not the lot's. The
        // lot is let go (its extents stay remembered).
        lot_.clear();
        lastSnapshots_.clear();
        std::memcpy(lotFs_.data(), fsid, lotFs_.size());
        lotFsKnown_ = true;
        settled_ = Settle(anchorFd);
    }
    if (!settled_)
        return;
    // An extent can be forgotten once counted when no other file extent
    // item refers to it. Only one written after the subvolume's last
    // snapshot may be such: an older one may sit in a leaf that a snapshot
    // shares, where one reference stands for both.
    const std::uint64_t after = LastSnapshot(anchorFd, exhausted);
    for (const Fresh& f : fresh_)
        if (f.generation > after)
            lot_.push_back({f.bytenr, f.bytes});
}

void ExtentSearch::TakeUnshared(std::vector<std::uint64_t>& out)
{
    out.insert(out.end(), unshared_.begin(), unshared_.end());
    unshared_.clear();
}

bool ExtentSearch::Settle(int anchorFd)
{
    // Commits what the running transaction holds, without writing out data
    // still in memory; on a quiet file system it returns at once.
    std::uint64_t transid = 0;
    return ::ioctl(anchorFd, BTRFS_IOC_START_SYNC, &transid) == 0 &&
           ::ioctl(anchorFd, BTRFS_IOC_WAIT_SYNC, &transid) == 0;
}

std::uint64_t ExtentSearch::LastSnapshot(int anchorFd, std::size_t exhausted)
{
    // The subvolume's id: the lookup of its top folder answers it.
    btrfs_ioctl_ino_lookup_args lookup{};
    lookup.treeid = 0;
    lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
    if (::ioctl(anchorFd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0 || lookup.treeid == 0)
        return UINT64_MAX;
    for (const auto& [id, generation] : lastSnapshots_)
        if (id == lookup.treeid)
            return generation;
    std::uint64_t generation = UINT64_MAX;
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer_.get());
    const std::size_t bufferBytes = kBufferWords * sizeof(std::uint64_t) - sizeof(btrfs_ioctl_search_args_v2);
    bool found = false;
    const int error = SearchRange(
        anchorFd, args, bufferBytes, exhausted, calls_, BTRFS_ROOT_TREE_OBJECTID, lookup.treeid, BTRFS_ROOT_ITEM_KEY,
        lookup.treeid, BTRFS_ROOT_ITEM_KEY,
        [&](std::uint64_t objectid, std::uint32_t type, std::uint64_t, const unsigned char* item, std::size_t len) {
            constexpr std::size_t kEnd = offsetof(btrfs_root_item, last_snapshot) + sizeof(std::uint64_t);
            if (found || objectid != lookup.treeid || type != BTRFS_ROOT_ITEM_KEY || len < kEnd)
                return;
            generation = ReadPacked<std::uint64_t>(item + offsetof(btrfs_root_item, last_snapshot));
            found = true;
        });
    if (error != 0 || !found)
        generation = UINT64_MAX; // not known: nothing is taken for unshared
    lastSnapshots_.emplace_back(lookup.treeid, generation);
    return generation;
}

void ExtentSearch::Sweep(int anchorFd, std::size_t exhausted)
{
    std::sort(lot_.begin(), lot_.end(), [](const Candidate& a, const Candidate& b) { return a.bytenr < b.bytenr; });
    // Met twice in the lot: referred to twice, so remembered.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lot_.size();) {
        std::size_t j = i + 1;
        while (j < lot_.size() && lot_[j].bytenr == lot_[i].bytenr)
            ++j;
        if (j == i + 1)
            lot_[kept++] = lot_[i];
        i = j;
    }
    lot_.resize(kept);
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer_.get());
    const std::size_t bufferBytes = kBufferWords * sizeof(std::uint64_t) - sizeof(btrfs_ioctl_search_args_v2);
    std::size_t begin = 0;
    while (begin < lot_.size()) {
        std::size_t end = begin + 1;
        while (end < lot_.size() && lot_[end].bytenr - lot_[end - 1].bytenr <= kLotGap)
            ++end;
        std::size_t at = begin; // the lot is met in the items' order
        const std::size_t found = unshared_.size();
        const int error =
            SearchRange(anchorFd, args, bufferBytes, exhausted, calls_, BTRFS_EXTENT_TREE_OBJECTID, lot_[begin].bytenr,
                        BTRFS_EXTENT_ITEM_KEY, lot_[end - 1].bytenr, BTRFS_EXTENT_ITEM_KEY,
                        [&](std::uint64_t objectid, std::uint32_t type, std::uint64_t offset, const unsigned char* item,
                            std::size_t len) {
                            if (type != BTRFS_EXTENT_ITEM_KEY || len < sizeof(btrfs_extent_item))
                                return;
                            while (at < end && lot_[at].bytenr < objectid)
                                ++at;
                            if (at == end || lot_[at].bytenr != objectid)
                                return;
                            // One reference, from the one item that was met, to the
                            // whole extent as that item told it.
                            const auto refs = ReadPacked<std::uint64_t>(item + offsetof(btrfs_extent_item, refs));
                            const auto flags = ReadPacked<std::uint64_t>(item + offsetof(btrfs_extent_item, flags));
                            if (refs == 1 && offset == lot_[at].bytes && (flags & BTRFS_EXTENT_FLAG_DATA) != 0)
                                unshared_.push_back(objectid);
                        });
        if (error != 0)
            unshared_.resize(found); // not known: remembered
        begin = end;
    }
    lot_.clear();
}

} // namespace densora::platform
