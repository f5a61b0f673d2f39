#include "platform/ProbeProtocol.h"

#include <algorithm>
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
    // Copied rather than cast, since p need not be aligned for T.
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

void AppendRefusal(RequestStatus status, std::string& out)
{
    Refuse(status, out);
}

bool SaneExact(const EntryReply& r) noexcept
{
    return (r.status == EntryStatus::Exact || r.status == EntryStatus::Unsettled) && r.count <= kMaxExtentsPerEntry &&
           r.own >= 0;
}

std::size_t RequestBytes(const unsigned char* header) noexcept
{
    if (Get<std::uint32_t>(header) != kMagic)
        return 0;
    const auto folders = Get<std::uint32_t>(header + 4);
    const auto entries = Get<std::uint32_t>(header + 8);
    if (folders == 0 || folders > kMaxFolders || entries == 0 || entries > kMaxEntries)
        return 0;
    return kRequestHeaderBytes + std::size_t{entries} * kQueryBytes;
}

void AppendRequest(std::uint32_t folders, const EntryQuery* queries, std::size_t n, std::string& out)
{
    Put(out, kMagic);
    Put(out, folders);
    Put(out, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        Put(out, queries[i].ino);
        Put(out, queries[i].blocksBytes);
        Put(out, queries[i].blockSize);
        Put(out, queries[i].folder);
    }
}

bool HandleRequest(const unsigned char* bytes, std::size_t n, const int* fds, std::size_t nfds, bool truncated,
                   EntryMeasurer& measurer, std::string& out)
{
    if (n < kRequestHeaderBytes || RequestBytes(bytes) != n) {
        Refuse(RequestStatus::Malformed, out);
        return false;
    }
    const auto folders = Get<std::uint32_t>(bytes + 4);
    // Exactly one descriptor per folder counted: a cut or padded list says
    // the client and the helper do not agree on what they talk about.
    if (truncated || nfds != folders) {
        Refuse(RequestStatus::WrongDescriptors, out);
        return false;
    }
    const std::size_t count = (n - kRequestHeaderBytes) / kQueryBytes;
    std::vector<EntryQuery> queries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = bytes + kRequestHeaderBytes + i * kQueryBytes;
        queries[i] = EntryQuery{Get<std::uint64_t>(p), Get<std::int64_t>(p + 8), Get<std::uint32_t>(p + 16),
                                Get<std::uint32_t>(p + 20)};
        if (queries[i].folder >= folders || queries[i].ino == 0) {
            Refuse(RequestStatus::Malformed, out);
            return false;
        }
    }
    std::vector<EntryReply> replies(count);
    std::vector<DiskExtent> extents;
    std::vector<std::uint64_t> unshared;
    if (!measurer.Measure(fds, nfds, queries.data(), count, replies, extents, unshared)) {
        Refuse(RequestStatus::TooLarge, out);
        return true;
    }
    const auto saneAt = [&](std::size_t i) {
        const EntryReply& r = i < replies.size() ? replies[i] : EntryReply{};
        return SaneExact(r) && std::size_t{r.first} + r.count <= extents.size();
    };
    // The reply's size before a byte of it is made: entries that share
    // their extents (one inode asked for again and again) are answered in
    // full each time.
    const auto told = static_cast<std::uint32_t>(std::min<std::size_t>(unshared.size(), kMaxUnshared));
    std::size_t size = kHeaderBytes + count * kEntryBytes + sizeof(std::uint32_t) + told * sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count && size <= kMaxReplyBytes; ++i)
        if (saneAt(i))
            size += std::size_t{replies[i].count} * kExtentBytes;
    if (size > kMaxReplyBytes) {
        Refuse(RequestStatus::TooLarge, out);
        return true;
    }
    out.reserve(out.size() + size);
    Put(out, kMagic);
    Put(out, static_cast<std::uint32_t>(RequestStatus::Ok));
    for (std::size_t i = 0; i < count; ++i) {
        const EntryReply& r = i < replies.size() ? replies[i] : EntryReply{};
        const bool sane = saneAt(i);
        // Only the statuses the client knows leave the helper.
        const EntryStatus status = sane                               ? r.status
                                   : r.status == EntryStatus::Refused ? EntryStatus::Refused
                                   : r.status == EntryStatus::Closed  ? EntryStatus::Closed
                                                                      : EntryStatus::Failed;
        Put(out, static_cast<std::uint32_t>(status));
        Put(out, sane ? r.count : 0u);
        Put(out, sane ? r.own : std::int64_t{0});
        if (!sane)
            continue;
        for (std::uint32_t k = 0; k < r.count; ++k) {
            Put(out, extents[r.first + k].bytenr);
            Put(out, extents[r.first + k].bytes);
        }
    }
    // More than a reply may tell: the rest stay remembered, which costs
    // memory, never a figure.
    Put(out, told);
    for (std::uint32_t k = 0; k < told; ++k)
        Put(out, unshared[k]);
    return true;
}

long ParseReply(const unsigned char* buf, std::size_t n, std::uint32_t count, std::vector<EntryReply>& replies,
                std::vector<DiskExtent>& extents, std::vector<std::uint64_t>& unshared)
{
    if (n < kHeaderBytes)
        return 0;
    if (Get<std::uint32_t>(buf) != kMagic)
        return -1;
    if (Get<std::uint32_t>(buf + 4) == static_cast<std::uint32_t>(RequestStatus::TooLarge))
        return kTooLargeReply;
    if (Get<std::uint32_t>(buf + 4) != 0)
        return -1;
    std::size_t at = kHeaderBytes;
    const std::size_t extentsFrom = extents.size();
    const std::size_t repliesFrom = replies.size();
    const std::size_t unsharedFrom = unshared.size();
    const auto undo = [&](long result) {
        extents.resize(extentsFrom);
        replies.resize(repliesFrom);
        unshared.resize(unsharedFrom);
        return result;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        if (n - at < kEntryBytes)
            return undo(0);
        EntryReply r;
        const auto status = Get<std::uint32_t>(buf + at);
        if (status > static_cast<std::uint32_t>(EntryStatus::Closed))
            return undo(-1);
        r.status = static_cast<EntryStatus>(status);
        r.count = Get<std::uint32_t>(buf + at + 4);
        r.own = Get<std::int64_t>(buf + at + 8);
        at += kEntryBytes;
        const bool answered = r.status == EntryStatus::Exact || r.status == EntryStatus::Unsettled;
        const bool sane = answered ? SaneExact(r) : r.count == 0 && r.own == 0;
        if (!sane)
            return undo(-1);
        if ((n - at) / kExtentBytes < r.count)
            return undo(0);
        r.first = static_cast<std::uint32_t>(extents.size());
        for (std::uint32_t k = 0; k < r.count; ++k) {
            extents.push_back({Get<std::uint64_t>(buf + at), Get<std::uint64_t>(buf + at + 8)});
            at += kExtentBytes;
        }
        replies.push_back(r);
    }
    if (n - at < sizeof(std::uint32_t))
        return undo(0);
    const auto told = Get<std::uint32_t>(buf + at);
    at += sizeof(std::uint32_t);
    if (told > kMaxUnshared)
        return undo(-1);
    if ((n - at) / sizeof(std::uint64_t) < told)
        return undo(0);
    for (std::uint32_t k = 0; k < told; ++k) {
        unshared.push_back(Get<std::uint64_t>(buf + at));
        at += sizeof(std::uint64_t);
    }
    return static_cast<long>(at);
}

} // namespace densora::platform::probe
