#pragma once
// The size helper's protocol, shared by the helper and its client. One
// request: a header {magic, count} with count + 1 descriptors attached
// (SCM_RIGHTS): first a folder on btrfs whose subvolume holds the entries,
// then the entries. One reply: a header {magic, status}; when the status is
// 0, count entry records follow, each {status, extent count, own bytes,
// inode number} and its extents {disk byte number, bytes}. The inode number
// is the one the helper measured, so the client need not look at each
// descriptor again to know it is the entry it listed. All numbers in host order: both
// ends are one program on one machine.
#include "platform/BtrfsExtents.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace densora::platform::probe {

inline constexpr std::uint32_t kMagic = 0x32504244; // "DBP2"
// Descriptors per request, the folder included; well under SCM_MAX_FD. Each
// request is a round trip and a tree search of its own: fewer, larger ones
// keep the helper's cost near the plain walk's.
inline constexpr std::uint32_t kMaxEntries = 100;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kEntryBytes = 24;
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
};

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
