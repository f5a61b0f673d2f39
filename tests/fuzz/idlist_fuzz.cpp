// Identifier lists received as bytes (a file, the clipboard, a drop): the
// checked copy must refuse every malformed list, and once a list is accepted
// every raw routine that walks it must stay inside it and agree with the
// others about its items.
#include "shell/IdList.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

using namespace densora::shell;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool SameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Everything the raw routines say about one accepted list, checked against
// the bytes it was made from.
void Walk(const UniqueIdList& list, std::span<const unsigned char> input)
{
    const std::span<const unsigned char> bytes = list.Bytes();
    Check(bytes.size() == list.Size() && bytes.size() >= 2 && bytes.size() <= input.size());
    // The bytes up to the terminator, nothing after it.
    Check(SameBytes(bytes, input.first(bytes.size())));
    Check(bytes[bytes.size() - 2] == 0 && bytes[bytes.size() - 1] == 0);

    const std::size_t count = list.Count();
    std::vector<std::string_view> items;
    std::size_t total = 2;
    for (std::size_t n = 0; n < count; ++n) {
        const ItemIdList* item = IDListItemAt(list.get(), n);
        Check(item != nullptr);
        const std::span<const unsigned char> data = IDListItemData(item);
        // Inside the list, and never the terminator.
        Check(data.data() >= bytes.data() && data.data() + data.size() <= bytes.data() + bytes.size() - 2);
        items.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        total += data.size() + 2;

        const UniqueIdList one(CopyIDListItem(list.get(), n));
        Check(one && one.Count() == 1 && SameBytes(IDListItemData(one.get()), data));
        const UniqueIdList head(CopyIDListHead(list.get(), n));
        Check(head && head.Count() == n && head.Size() == total - data.size() - 2);
    }
    Check(total == bytes.size());
    // Past the last item: the terminator, then nothing.
    Check(IDListItemData(IDListItemAt(list.get(), count)).empty());
    Check(IDListItemAt(list.get(), count + 1) == nullptr);
    const UniqueIdList end(CopyIDListItem(list.get(), count));
    Check(end && end.Size() == 2);
    Check(!UniqueIdList(CopyIDListItem(list.get(), count + 1)));
    Check(SameIDListBytes(UniqueIdList(CopyIDListHead(list.get(), count + 3)).get(), list.get()));

    // The same items made afresh give the same bytes.
    const UniqueIdList remade = UniqueIdList::FromItems(items);
    Check(remade && SameIDListBytes(remade.get(), list.get()));
    const UniqueIdList clone = list.Clone();
    Check(clone && SameIDListBytes(clone.get(), list.get()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input is one list, or two when a split byte is given: the second
    // part starts where the first byte says.
    const std::span<const unsigned char> input(data, size);
    const std::size_t split = size > 0 ? 1 + data[0] % (size > 1 ? size - 1 : 1) : 0;
    const std::span<const unsigned char> first = size > 0 ? input.subspan(1, split - 1) : input;
    const std::span<const unsigned char> second = input.subspan(split);

    for (const std::span<const unsigned char> part : {input, first, second}) {
        const UniqueIdList list = UniqueIdList::FromBytes(part);
        if (list)
            Walk(list, part);
    }

    const UniqueIdList a = UniqueIdList::FromBytes(first);
    const UniqueIdList b = UniqueIdList::FromBytes(second);
    const UniqueIdList both(CombineIDLists(a.get(), b.get()));
    if (!a && !b) {
        Check(!both);
        return 0;
    }
    Check(static_cast<bool>(both));
    Check(both.Count() == a.Count() + b.Count());
    const std::size_t sizeA = a ? a.Size() - 2 : 0;
    Check(both.Size() == sizeA + (b ? b.Size() : 2));
    // a's items, then b's.
    const std::span<const unsigned char> bytes = both.Bytes();
    if (a)
        Check(SameBytes(bytes.first(sizeA), a.Bytes().first(sizeA)));
    if (b)
        Check(SameBytes(bytes.subspan(sizeA), b.Bytes()));
    Walk(both, bytes);
    return 0;
}
