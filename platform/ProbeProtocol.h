#pragma once
// The size helper's protocol, shared by the helper and its client.
//
// One request: a header {magic, folders, entries}, then `entries` records
// {inode number, st_blocks × 512, block size, folder}; `folders` descriptors
// attached to its first byte (SCM_RIGHTS), the folders the client is listing
// and has open (O_RDONLY | O_DIRECTORY). Each record names an entry of the
// folder with that index by the inode number the client's own stat gave;
// the blocks and block size only go into the client's own answer (data not
// yet in the tree). No names, no paths, no descriptor per file.
// One reply: a header {magic, status}; when the status is 0, one record per
// entry {status, extent count, own bytes} and its extents {disk byte number,
// bytes}; an Unsettled entry is answered like an Exact one. Then {count} and
// that many disk byte numbers: extents answered in this or an earlier reply
// that no other file refers to, which the client may forget once counted. All numbers in host order: both ends are one
// program on one machine.
#include "platform/BtrfsExtents.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace densora::platform::probe {

inline constexpr std::uint32_t kMagic = 0x36504244; // "DBP6"
// Folders per request: descriptors in flight, each a check of its own in the
// helper; under SCM_MAX_FD (253). Folders hold few files each in many trees:
// more folders a request make longer runs of inode numbers for one search
// (the bench's million files in 20 a folder: 64 gave 796 requests and
// 41,800 searches, 128 gave 401 and 24,500), and the walker keeps it within
// its share of descriptors.
inline constexpr std::uint32_t kMaxFolders = 128;
// Entries per request. Each request is a round trip and a series of tree
// searches: fewer, larger ones keep the helper's cost near the plain walk's.
inline constexpr std::uint32_t kMaxEntries = 4096;
inline constexpr std::size_t kRequestHeaderBytes = 12;
inline constexpr std::size_t kQueryBytes = 24;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kEntryBytes = 16;
inline constexpr std::size_t kExtentBytes = 16;
// Extents answered per entry at most; a file with more is answered as
// refused, and measured by st_blocks.
inline constexpr std::uint32_t kMaxExtentsPerEntry = 1u << 20;
// Extents told unshared in one reply at most (the helper gathers fewer).
inline constexpr std::uint32_t kMaxUnshared = 1u << 20;
// A whole reply at most. Without a bound, a request naming one file of many
// extents thousands of times asks for a reply thousands of times its size.
// Room for the largest entry and the largest unshared list together, so
// that any one entry alone can be answered: a client splits a request
// refused as too large until it is.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;
static_assert(kHeaderBytes + kEntryBytes + std::size_t{kMaxExtentsPerEntry} * kExtentBytes + sizeof(std::uint32_t) +
                      std::size_t{kMaxUnshared} * sizeof(std::uint64_t) <=
                  kMaxReplyBytes,
              "one entry must always fit a reply");
// Extents one request may gather in the helper before it is refused as too
// large: no more than its reply could carry.
inline constexpr std::size_t kMaxRequestExtents = kMaxReplyBytes / kExtentBytes;

// TooLarge: the reply would pass kMaxReplyBytes (or the helper's memory);
// nothing of the request is answered, but the conversation goes on: the
// client asks again for fewer entries. Any other refusal ends it.
enum class RequestStatus : std::uint32_t {
    Ok = 0,
    Malformed = 1,
    WrongDescriptors = 2,
    TooLarge = 3
};
// Refused: not answered (not an entry of its folder, a folder not allowed);
// the client measures it by st_blocks, as an estimate. Unsettled: answered,
// but part of its own bytes is data still in memory (an estimate too).
// Closed: an entry of its folder, but one the user could not open for
// reading: how well it compresses and where its data lies are about its
// content, so nothing is told of it beyond what its stat tells (st_blocks,
// an estimate); the status only says why.
enum class EntryStatus : std::uint32_t {
    Exact = 0,
    Refused = 1,
    Failed = 2,
    Unsettled = 3,
    Closed = 4
};

// One entry asked for.
struct EntryQuery final {
    std::uint64_t ino = 0;
    std::int64_t blocksBytes = 0;
    std::uint32_t blockSize = 4096;
    std::uint32_t folder = 0; // index into the request's descriptors
};

struct EntryReply final {
    EntryStatus status = EntryStatus::Refused;
    std::int64_t own = 0;
    std::uint32_t first = 0; // into the extent list
    std::uint32_t count = 0;
};

// Whether an answered (Exact or Unsettled) record makes sense: what both
// ends check.
[[nodiscard]] bool SaneExact(const EntryReply& r) noexcept;

// What the helper does with a checked request (the real one searches the
// tree; the fuzz target puts a stand-in here). Every query's folder index is
// below nFolders; replies has one record per query, Refused. False: the
// answer would be too large (the request is refused as TooLarge).
class EntryMeasurer {
public:
    virtual ~EntryMeasurer() = default;
    virtual bool Measure(const int* folderFds, std::size_t nFolders, const EntryQuery* queries, std::size_t n,
                         std::vector<EntryReply>& replies, std::vector<DiskExtent>& extents,
                         std::vector<std::uint64_t>& unshared) = 0;
};

// The whole size of the request whose header is `header` (kRequestHeaderBytes
// long), or 0 when the header is malformed: the helper reads no more.
[[nodiscard]] std::size_t RequestBytes(const unsigned char* header) noexcept;

// The helper's side: checks one received request (its bytes, the descriptors
// received, whether the kernel cut descriptors off) and appends the reply to
// out, never more than kMaxReplyBytes. False: the request was refused and
// the conversation ends (a request refused as TooLarge does not end it).
bool HandleRequest(const unsigned char* bytes, std::size_t n, const int* fds, std::size_t nfds, bool truncated,
                   EntryMeasurer& measurer, std::string& out);

// A refusal with this status (the helper's answer when it could not even
// measure, its memory short).
void AppendRefusal(RequestStatus status, std::string& out);

// The client's side: a whole request for these queries (folders descriptors
// to attach).
void AppendRequest(std::uint32_t folders, const EntryQuery* queries, std::size_t n, std::string& out);

// The client's side: parses a whole reply for `count` entries from the front
// of buf (the extents told unshared are appended to unshared). Returns the
// bytes it took, 0 when more bytes are needed; kTooLargeReply when the helper
// refused the request as too large (kHeaderBytes taken, nothing appended);
// -1 when the reply is any other refusal or makes no sense.
inline constexpr long kTooLargeReply = -2;
long ParseReply(const unsigned char* buf, std::size_t n, std::uint32_t count, std::vector<EntryReply>& replies,
                std::vector<DiskExtent>& extents, std::vector<std::uint64_t>& unshared);

} // namespace densora::platform::probe
