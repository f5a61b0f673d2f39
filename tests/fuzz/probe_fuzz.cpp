// The size helper's protocol: the helper's reading of a request (folders and
// inode numbers), the client's reading of a reply, and the walk over a tree
// search result. None of them may read outside what they were given, whatever
// the bytes.
#include "platform/BtrfsExtents.h"
#include "platform/ProbeProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace densora::platform;

// Answers from the fuzz input itself, including nonsense (extent ranges past
// the list, statuses out of range), which the helper must not pass on.
class InputMeasurer final : public probe::EntryMeasurer {
public:
    InputMeasurer(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Measure(const int*, std::size_t nFolders, const probe::EntryQuery* queries, std::size_t n,
                 std::vector<probe::EntryReply>& replies, std::vector<DiskExtent>& extents,
                 std::vector<std::uint64_t>& unshared) override
    {
        if (replies.size() != n)
            __builtin_trap();
        for (std::size_t i = 0; i < n; ++i) {
            // What the helper checked before measuring.
            if (queries[i].folder >= nFolders || queries[i].ino == 0)
                __builtin_trap();
            probe::EntryReply& r = replies[i];
            r.status = static_cast<probe::EntryStatus>(Byte() % 6); // one status nobody knows
            r.own = (static_cast<std::int64_t>(Byte()) - 8) << (Byte() % 40);
            r.first = Byte();
            r.count = Byte() % 8;
            for (int k = Byte() % 4; k > 0; --k)
                extents.push_back({Byte() * 4096ull, Byte() * 512ull});
        }
        for (int k = Byte() % 4; k > 0; --k)
            unshared.push_back(Byte() * 4096ull);
        // Now and then an answer too large to give.
        return Byte() != 0xFF;
    }

private:
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t mode = data[0] % 3;
    const std::uint8_t knob = data[1];
    data += 2;
    size -= 2;
    if (mode == 0) {
        // A request as the helper receives it, the rest of the input the
        // measurer's answers; descriptors stand in as -1.
        std::size_t split = size;
        if (size >= probe::kRequestHeaderBytes) {
            const std::size_t whole = probe::RequestBytes(data);
            split = whole > 0 && whole <= size ? whole : std::min<std::size_t>(size, probe::kRequestHeaderBytes);
        }
        std::vector<int> fds(knob % 72, -1);
        InputMeasurer measurer(data + split, size - split);
        std::string out;
        const bool ok = probe::HandleRequest(data, split, fds.data(), fds.size(), (knob & 0x80) != 0, measurer, out);
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        std::vector<std::uint64_t> unshared;
        // What the helper sends, the client must read back whole.
        if (ok) {
            std::uint32_t count = 0;
            std::memcpy(&count, data + 8, 4);
            const long used = probe::ParseReply(reinterpret_cast<const unsigned char*>(out.data()), out.size(), count,
                                                replies, extents, unshared);
            // Refused as too large: the header alone, nothing taken in.
            const bool tooLarge = used == probe::kTooLargeReply && out.size() == probe::kHeaderBytes && replies.empty();
            if (out.size() > probe::kMaxReplyBytes ||
                (!tooLarge && (used != static_cast<long>(out.size()) || replies.size() != count)))
                __builtin_trap();
        }
    } else if (mode == 1) {
        std::vector<probe::EntryReply> replies;
        std::vector<DiskExtent> extents;
        std::vector<std::uint64_t> unshared;
        const long used = probe::ParseReply(data, size, knob % 70, replies, extents, unshared);
        if (used > static_cast<long>(size) || (used <= 0 && !(replies.empty() && unshared.empty())))
            __builtin_trap();
        for (const auto& r : replies)
            if (std::size_t{r.first} + r.count > extents.size())
                __builtin_trap();
    } else {
        std::size_t items = 0;
        const std::size_t used = ForEachSearchItem(
            data, size, knob,
            [&](std::uint64_t, std::uint32_t, std::uint64_t, const unsigned char* item, std::size_t len) {
                if (item < data || item + len > data + size)
                    __builtin_trap();
                ++items;
            });
        if (used > size)
            __builtin_trap();
        std::vector<DiskExtent> extents;
        for (std::size_t i = 0; i + 16 <= size; i += 16) {
            DiskExtent x;
            std::memcpy(&x.bytenr, data + i, 8);
            std::memcpy(&x.bytes, data + i + 8, 8);
            extents.push_back(x);
        }
        const std::uint64_t sum = DedupExtents(extents, 0);
        std::uint64_t again = 0;
        for (std::size_t i = 0; i < extents.size(); ++i) {
            if (i > 0 && extents[i - 1].bytenr >= extents[i].bytenr)
                __builtin_trap();
            again += extents[i].bytes;
        }
        if (again != sum || items > knob)
            __builtin_trap();
    }
    return 0;
}
