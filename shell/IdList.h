#pragma once
// Item identifier lists in the published layout: items of a 16-bit
// little-endian byte count (its own two bytes included) and data, then a
// 16-bit zero. A null pointer is the absent list; the terminator alone is the
// empty list (the desktop).
//
// Every list handed out here comes from TaskMemAlloc and is released with
// TaskMemFree. The raw routines walk a list up to its terminator and so trust
// it to be one of ours; bytes from outside (a file, the clipboard, a fuzzer)
// go through UniqueIdList::FromBytes first, which checks every count against
// the buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace densora::shell {

// Opaque: only ever reached through a pointer to its first byte.
struct ItemIdList;

// The one allocator pair of all lists (the task allocator of the platform).
[[nodiscard]] void* TaskMemAlloc(std::size_t bytes) noexcept;
void TaskMemFree(void* block) noexcept;

// Zero-filled block, or null when the allocator gives nothing.
[[nodiscard]] void* CoAllocZeroed(std::size_t bytes) noexcept;

// 0 for the absent list, 2 for the empty list.
[[nodiscard]] std::size_t GetIDListSize(const ItemIdList* list) noexcept;
// Items before the terminator; 0 for absent and empty lists.
[[nodiscard]] std::size_t GetIDListCount(const ItemIdList* list) noexcept;
// New copy; absent for absent or when the allocation fails.
[[nodiscard]] ItemIdList* CloneIDList(const ItemIdList* list) noexcept;
// a's items, then b's. One absent: a copy of the other. Both absent: absent.
[[nodiscard]] ItemIdList* CombineIDLists(const ItemIdList* a, const ItemIdList* b) noexcept;
// Item n (from 0) as a one-item list; n equal to the count gives the empty
// list, beyond it (or an absent list) the absent list.
[[nodiscard]] ItemIdList* CopyIDListItem(const ItemIdList* list, std::size_t n) noexcept;
// The first n items; a full copy when the list has n items or fewer. The
// absent list gives the absent list.
[[nodiscard]] ItemIdList* CopyIDListHead(const ItemIdList* list, std::size_t n) noexcept;

// The n-th item (from 0) without copying, or null past the end.
[[nodiscard]] const ItemIdList* IDListItemAt(const ItemIdList* list, std::size_t n) noexcept;
// An item's data (after its count), empty for the terminator.
[[nodiscard]] std::span<const unsigned char> IDListItemData(const ItemIdList* item) noexcept;
// The list's bytes including the terminator; empty for the absent list.
[[nodiscard]] std::span<const unsigned char> IDListBytes(const ItemIdList* list) noexcept;

// The static empty list: two zero bytes, never freed.
[[nodiscard]] const ItemIdList* DesktopIDList() noexcept;

// Owns one list; move-only, frees with TaskMemFree. Null is the absent list.
class UniqueIdList final {
public:
    UniqueIdList() noexcept = default;
    explicit UniqueIdList(ItemIdList* list) noexcept : list_(list) {}

    [[nodiscard]] const ItemIdList* get() const noexcept { return list_.get(); }
    [[nodiscard]] ItemIdList* get() noexcept { return list_.get(); }
    explicit operator bool() const noexcept { return list_ != nullptr; }
    ItemIdList* release() noexcept { return list_.release(); }
    // Resetting to the list already held keeps it.
    void reset(ItemIdList* list = nullptr) noexcept
    {
        if (list != list_.get())
            list_.reset(list);
    }

    [[nodiscard]] std::size_t Size() const noexcept { return GetIDListSize(list_.get()); }
    [[nodiscard]] std::size_t Count() const noexcept { return GetIDListCount(list_.get()); }
    [[nodiscard]] std::span<const unsigned char> Bytes() const noexcept { return IDListBytes(list_.get()); }
    [[nodiscard]] UniqueIdList Clone() const noexcept { return UniqueIdList(CloneIDList(list_.get())); }

    // A new empty list (the desktop), absent when out of memory.
    [[nodiscard]] static UniqueIdList Empty() noexcept;
    // A copy of a list received as bytes: every count is checked against the
    // buffer, the terminator must lie inside it, and bytes after it are
    // ignored. Absent when the bytes do not hold a well-formed list.
    [[nodiscard]] static UniqueIdList FromBytes(std::span<const unsigned char> bytes) noexcept;
    // A list of the given items' data, in order (each item gets its count).
    // Absent when an item is too long for a 16-bit count.
    [[nodiscard]] static UniqueIdList FromItems(std::span<const std::string_view> items) noexcept;

private:
    struct Free {
        void operator()(ItemIdList* list) const noexcept { TaskMemFree(list); }
    };
    std::unique_ptr<ItemIdList, Free> list_;
};

// Byte-wise equality of two lists (both absent counts as equal).
[[nodiscard]] bool SameIDListBytes(const ItemIdList* a, const ItemIdList* b) noexcept;

} // namespace densora::shell
