#include "shell/IdList.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace densora::shell {

namespace {

const unsigned char* Raw(const ItemIdList* list) noexcept
{
    return reinterpret_cast<const unsigned char*>(list);
}

// Counts are little-endian whatever the host is.
std::size_t ReadCount(const unsigned char* at) noexcept
{
    // Reading byte by byte also works at odd addresses, which occur after an item of odd length.
    // The bytes 34 12 give 0x1234.
    return static_cast<std::size_t>(at[0]) | (static_cast<std::size_t>(at[1]) << 8);
}

void WriteCount(unsigned char* at, std::size_t count) noexcept
{
    // Bits above the low 16 are dropped, so the caller must keep the count at 65535 or less.
    at[0] = static_cast<unsigned char>(count & 0xFF);
    at[1] = static_cast<unsigned char>((count >> 8) & 0xFF);
}

// A count below 2 cannot cover itself; it ends the list as the terminator
// does, so a damaged list can never make a walk step backwards or stand still.
bool IsEnd(std::size_t count) noexcept
{
    return count < 2;
}

// Bytes of the items of a present list, terminator excluded.
std::size_t ItemBytes(const unsigned char* at) noexcept
{
    // With items of 4 and 3 bytes this returns 7, and GetIDListSize reports 9.
    std::size_t total = 0;
    for (;;) {
        const std::size_t cb = ReadCount(at + total);
        if (IsEnd(cb))
            return total;
        total += cb;
    }
}

// The zero-filled block already holds the terminator after the copied items.
ItemIdList* NewList(std::size_t itemBytes) noexcept
{
    void* block = CoAllocZeroed(itemBytes + 2);
    return static_cast<ItemIdList*>(block);
}

alignas(2) const unsigned char kEmptyList[2] = {0, 0};

} // namespace

void* TaskMemAlloc(std::size_t bytes) noexcept
{
    // malloc(0) may return null, which callers would take for a failed allocation.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void TaskMemFree(void* block) noexcept
{
    std::free(block);
}

void* CoAllocZeroed(std::size_t bytes) noexcept
{
    void* block = TaskMemAlloc(bytes);
    if (block)
        std::memset(block, 0, bytes);
    return block;
}

std::size_t GetIDListSize(const ItemIdList* list) noexcept
{
    if (!list)
        return 0;
    return ItemBytes(Raw(list)) + 2;
}

std::size_t GetIDListCount(const ItemIdList* list) noexcept
{
    if (!list)
        return 0;
    const unsigned char* at = Raw(list);
    std::size_t n = 0;
    for (std::size_t cb = ReadCount(at); !IsEnd(cb); cb = ReadCount(at)) {
        at += cb;
        ++n;
    }
    return n;
}

ItemIdList* CloneIDList(const ItemIdList* list) noexcept
{
    if (!list)
        return nullptr;
    const std::size_t bytes = ItemBytes(Raw(list));
    ItemIdList* copy = NewList(bytes);
    // Only the items are copied, so the copy ends in a true zero count even if the source was
    // ended by a count of 1.
    if (copy)
        std::memcpy(copy, list, bytes);
    return copy;
}

ItemIdList* CombineIDLists(const ItemIdList* a, const ItemIdList* b) noexcept
{
    if (!a)
        return CloneIDList(b);
    if (!b)
        return CloneIDList(a);
    // Measured without terminators: a zero count left between the two parts would end the result
    // after a's items.
    const std::size_t bytesA = ItemBytes(Raw(a));
    const std::size_t bytesB = ItemBytes(Raw(b));
    ItemIdList* result = NewList(bytesA + bytesB);
    if (!result)
        return nullptr;
    auto* out = reinterpret_cast<unsigned char*>(result);
    std::memcpy(out, a, bytesA);
    std::memcpy(out + bytesA, b, bytesB);
    return result;
}

namespace {
// Where item n starts (the terminator when n is the count), or null for an
// absent list or one that ends before position n.
const unsigned char* SkipItems(const ItemIdList* list, std::size_t n) noexcept
{
    if (!list)
        return nullptr;
    const unsigned char* at = Raw(list);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t cb = ReadCount(at);
        if (IsEnd(cb))
            return nullptr;
        at += cb;
    }
    return at;
}
} // namespace

const ItemIdList* IDListItemAt(const ItemIdList* list, std::size_t n) noexcept
{
    const unsigned char* at = SkipItems(list, n);
    if (!at || IsEnd(ReadCount(at)))
        return nullptr;
    // Points into the list itself and is valid only as long as that is. Walked as a list it runs
    // on through the items that follow; CopyIDListItem gives the item alone.
    return reinterpret_cast<const ItemIdList*>(at);
}

ItemIdList* CopyIDListItem(const ItemIdList* list, std::size_t n) noexcept
{
    const unsigned char* at = SkipItems(list, n);
    if (!at)
        return nullptr;
    const std::size_t cb = ReadCount(at);
    const std::size_t bytes = IsEnd(cb) ? 0 : cb; // n == count: the empty list
    ItemIdList* copy = NewList(bytes);
    if (copy)
        std::memcpy(copy, at, bytes);
    return copy;
}

ItemIdList* CopyIDListHead(const ItemIdList* list, std::size_t n) noexcept
{
    if (!list)
        return nullptr;
    const unsigned char* at = Raw(list);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t cb = ReadCount(at + bytes);
        // Stopping at the end makes a too large n a full copy, where SkipItems would report null.
        if (IsEnd(cb))
            break;
        bytes += cb;
    }
    ItemIdList* copy = NewList(bytes);
    if (copy)
        std::memcpy(copy, list, bytes);
    return copy;
}

std::span<const unsigned char> IDListItemData(const ItemIdList* item) noexcept
{
    if (!item)
        return {};
    const std::size_t cb = ReadCount(Raw(item));
    if (IsEnd(cb))
        return {};
    // A count of 5 leaves 3 data bytes, viewed in place and not copied.
    return {Raw(item) + 2, cb - 2};
}

std::span<const unsigned char> IDListBytes(const ItemIdList* list) noexcept
{
    if (!list)
        return {};
    return {Raw(list), GetIDListSize(list)};
}

const ItemIdList* DesktopIDList() noexcept
{
    return reinterpret_cast<const ItemIdList*>(kEmptyList);
}

UniqueIdList UniqueIdList::Empty() noexcept
{
    return UniqueIdList(NewList(0));
}

UniqueIdList UniqueIdList::FromBytes(std::span<const unsigned char> bytes) noexcept
{
    std::size_t pos = 0;
    for (;;) {
        // The size is tested first because size() - 2 would wrap around for a buffer of 0 or 1
        // bytes.
        if (bytes.size() < 2 || pos > bytes.size() - 2)
            return {}; // no room left for a count
        const std::size_t cb = ReadCount(bytes.data() + pos);
        if (cb == 0)
            break;
        // A count of 1 is refused here, not taken as an end. Comparing with the bytes left avoids
        // an overflowing sum. In 05 00 AA 00 00 the item fills the whole buffer, so the next round
        // finds no terminator and the result is absent.
        if (cb < 2 || cb > bytes.size() - pos)
            return {};
        pos += cb;
    }
    ItemIdList* copy = NewList(pos);
    if (copy)
        std::memcpy(copy, bytes.data(), pos);
    return UniqueIdList(copy);
}

UniqueIdList UniqueIdList::FromItems(std::span<const std::string_view> items) noexcept
{
    constexpr std::size_t kMaxItem = std::numeric_limits<std::uint16_t>::max();
    std::size_t total = 0;
    for (std::string_view item : items) {
        // The count covers its own two bytes, so an item holds at most 65533 bytes of data.
        if (item.size() > kMaxItem - 2)
            return {};
        total += item.size() + 2;
    }
    ItemIdList* list = NewList(total);
    if (!list)
        return {};
    auto* out = reinterpret_cast<unsigned char*>(list);
    for (std::string_view item : items) {
        WriteCount(out, item.size() + 2);
        // An empty item is still an item, with a count of 2. Its view may hold a null pointer,
        // which memcpy must not be given even for zero bytes.
        if (!item.empty())
            std::memcpy(out + 2, item.data(), item.size());
        out += item.size() + 2;
    }
    return UniqueIdList(list);
}

bool SameIDListBytes(const ItemIdList* a, const ItemIdList* b) noexcept
{
    // An absent list equals only another absent one, so it differs from the empty list.
    if (!a || !b)
        return a == b;
    const auto x = IDListBytes(a);
    const auto y = IDListBytes(b);
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

} // namespace densora::shell
