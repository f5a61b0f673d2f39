#pragma once
// The size helper's protocol, shared by the helper and its client. One
// request: a header {magic, count} with count + 1 descriptors attached
// (SCM_RIGHTS): first a folder on btrfs whose subvolume holds the entries,
// then the entries. One reply: a header {magic, status}; when the status is
// 0, count entry records follow, each {status, extent count, own bytes,
// inode number, size, st_blocks, mode, links} and its extents {disk byte
// number, bytes}. The helper looks at each descriptor anyway, so it answers
// what the client would otherwise ask the kernel again per file: the inode
// it measured (the client checks it is the entry it listed) and the rest of
// what a walk counts. All numbers in host order: both ends are one program
// on one machine.
#include "platform/BtrfsExtents.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace densora::platform::probe {

inline constexpr std::uint32_t kMagic = 0x33504244; // "DBP3"
// Descriptors per request, the folder included; under SCM_MAX_FD (253). Each
// request is a round trip and a tree search of its own: fewer, larger ones
// keep the helper's cost near the plain walk's.
inline constexpr std::uint32_t kMaxEntries = 250;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kEntryBytes = 48;
inline constexpr std::size_t kExtentBytes = 16;
// Extents answered per entry at most; a file with more is answered as
// refused, and measured by st_blocks.
inline constexpr std::uint32_t kMaxExtentsPerEntry = 1u << 20;

enum class RequestStatus : std::uint32_t { Ok = 0, Malformed = 1, WrongDescriptors = 2 };
enum class EntryStatus : std::uint32_t { Exact = 0, Refused = 1, Failed = 2 };

struct EntryReply final {
    EntryStatus status = EntryStatus::Refused;
    std::int64_t own = 0;
    std::uint32_t first = 0; // into the extent list
    std::uint32_t count = 0;
    std::uint64_t ino = 0; // the inode measured, 0 unless Exact
    // Its stat, unless Exact all 0: st_size, st_blocks, st_mode (a regular
    // file or a symbolic link), st_nlink.
    std::int64_t size = 0;
    std::int64_t blocks = 0;
    std::uint32_t mode = 0;
    std::uint32_t links = 0;
};

// Whether an Exact record makes sense: what both ends check.
[[nodiscard]] bool SaneExact(const EntryReply& r) noexcept;

// What the helper does with the descriptors (the real one searches the tree;
// the fuzz target puts a stand-in here).
class EntryMeasurer {
public:
    virtual ~EntryMeasurer() = default;
    virtual void Measure(int folderFd, const int* fds, std::size_t n, std::vector<EntryReply>& replies,
                         std::vector<DiskExtent>& extents) = 0;
};

// The helper's side: checks one received request (bytes read, descriptors
// received, whether the kernel cut descriptors off) and appends the reply to
// out. False: the request was refused and the conversation ends.
bool HandleRequest(const unsigned char* bytes, std::size_t n, const int* fds, std::size_t nfds, bool truncated,
                   EntryMeasurer& measurer, std::string& out);

void AppendRequestHeader(std::uint32_t count, std::string& out);

// The client's side: parses a whole reply for `count` entries from the front
// of buf. Returns the bytes it took, 0 when more bytes are needed; -1 when the
// reply is a refusal or makes no sense.
long ParseReply(const unsigned char* buf, std::size_t n, std::uint32_t count, std::vector<EntryReply>& replies,
                std::vector<DiskExtent>& extents);

} // namespace densora::platform::probe
