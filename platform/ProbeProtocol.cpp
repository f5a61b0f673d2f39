#include "platform/ProbeProtocol.h"

#include <sys/stat.h>

#include <cstring>

namespace densora::platform::probe {

namespace {

template <typename T>
void Put(std::string& out, T v)
{
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T Get(const unsigned char* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Refuse(RequestStatus status, std::string& out)
{
    Put(out, kMagic);
    Put(out, static_cast<std::uint32_t>(status));
}

} // namespace

bool SaneExact(const EntryReply& r) noexcept
{
    return r.status == EntryStatus::Exact && r.count <= kMaxExtentsPerEntry && r.own >= 0 && r.size >= 0 &&
           r.blocks >= 0 && (S_ISREG(r.mode) || S_ISLNK(r.mode));
}

void AppendRequestHeader(std::uint32_t count, std::string& out)
{
    Put(out, kMagic);
    Put(out, count);
}

bool HandleRequest(const unsigned char* bytes, std::size_t n, const int* fds, std::size_t nfds, bool truncated,
                   EntryMeasurer& measurer, std::string& out)
{
    if (n != kHeaderBytes || Get<std::uint32_t>(bytes) != kMagic) {
        Refuse(RequestStatus::Malformed, out);
        return false;
    }
    const auto count = Get<std::uint32_t>(bytes + 4);
    if (count == 0 || count >= kMaxEntries || truncated || nfds != std::size_t{count} + 1) {
        Refuse(RequestStatus::WrongDescriptors, out);
        return false;
    }
    std::vector<EntryReply> replies(count);
    std::vector<DiskExtent> extents;
    measurer.Measure(fds[0], fds + 1, count, replies, extents);
    Put(out, kMagic);
    Put(out, static_cast<std::uint32_t>(RequestStatus::Ok));
    for (const EntryReply& r : replies) {
        const bool sane = SaneExact(r) && std::size_t{r.first} + r.count <= extents.size();
        // Only the statuses the client knows leave the helper.
        const EntryStatus status =
            sane ? EntryStatus::Exact : r.status == EntryStatus::Refused ? EntryStatus::Refused : EntryStatus::Failed;
        Put(out, static_cast<std::uint32_t>(status));
        Put(out, sane ? r.count : 0u);
        Put(out, sane ? r.own : std::int64_t{0});
        Put(out, sane ? r.ino : std::uint64_t{0});
        Put(out, sane ? r.size : std::int64_t{0});
        Put(out, sane ? r.blocks : std::int64_t{0});
        Put(out, sane ? r.mode : 0u);
        Put(out, sane ? r.links : 0u);
        if (!sane)
            continue;
        for (std::uint32_t i = 0; i < r.count; ++i) {
            Put(out, extents[r.first + i].bytenr);
            Put(out, extents[r.first + i].bytes);
        }
    }
    return true;
}

long ParseReply(const unsigned char* buf, std::size_t n, std::uint32_t count, std::vector<EntryReply>& replies,
                std::vector<DiskExtent>& extents)
{
    if (n < kHeaderBytes)
        return 0;
    if (Get<std::uint32_t>(buf) != kMagic || Get<std::uint32_t>(buf + 4) != 0)
        return -1;
    std::size_t at = kHeaderBytes;
    const std::size_t extentsFrom = extents.size();
    const std::size_t repliesFrom = replies.size();
    const auto undo = [&] {
        extents.resize(extentsFrom);
        replies.resize(repliesFrom);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        if (n - at < kEntryBytes) {
            undo();
            return 0;
        }
        EntryReply r;
        const auto status = Get<std::uint32_t>(buf + at);
        if (status > static_cast<std::uint32_t>(EntryStatus::Failed)) {
            undo();
            return -1;
        }
        r.status = static_cast<EntryStatus>(status);
        r.count = Get<std::uint32_t>(buf + at + 4);
        r.own = Get<std::int64_t>(buf + at + 8);
        r.ino = Get<std::uint64_t>(buf + at + 16);
        r.size = Get<std::int64_t>(buf + at + 24);
        r.blocks = Get<std::int64_t>(buf + at + 32);
        r.mode = Get<std::uint32_t>(buf + at + 40);
        r.links = Get<std::uint32_t>(buf + at + 44);
        at += kEntryBytes;
        const bool sane = r.status == EntryStatus::Exact
                              ? SaneExact(r)
                              : r.count == 0 && r.own == 0 && r.ino == 0 && r.size == 0 && r.blocks == 0 &&
                                    r.mode == 0 && r.links == 0;
        if (!sane) {
            undo();
            return -1;
        }
        if ((n - at) / kExtentBytes < r.count) {
            undo();
            return 0;
        }
        r.first = static_cast<std::uint32_t>(extents.size());
        for (std::uint32_t k = 0; k < r.count; ++k) {
            extents.push_back({Get<std::uint64_t>(buf + at), Get<std::uint64_t>(buf + at + 8)});
            at += kExtentBytes;
        }
        replies.push_back(r);
    }
    return static_cast<long>(at);
}

} // namespace densora::platform::probe
