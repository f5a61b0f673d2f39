// Identifier list primitives, checked byte for byte. Also built with
// AddressSanitizer and UBSan (see shell/CMakeLists.txt), so this file uses
// nothing but the list primitives.
#include "shell/IdList.h"
#include "IdListBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace densora::shell;

namespace {

using densora::shell::test::Bytes;
using densora::shell::test::BytesOf;

// The published layout written out by hand: count (LE, itself included), data.
Bytes Layout(std::initializer_list<std::string_view> items)
{
    // The bytes are put together here by hand, not through FromItems, so a mistake in the list
    // code cannot hide in its own expectation. No items give just the two zero bytes of the
    // terminator.
    Bytes out;
    for (std::string_view item : items) {
        // The count covers its own two bytes: "Fab" has 3 bytes of data and a count of 5. Sixteen
        // bits are stored, so an item passed here may have at most 65533 bytes.
        const std::size_t cb = item.size() + 2;
        out.push_back(static_cast<unsigned char>(cb & 0xFF));
        out.push_back(static_cast<unsigned char>(cb >> 8));
        out.insert(out.end(), item.begin(), item.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

UniqueIdList Make(std::initializer_list<std::string_view> items)
{
    std::vector<std::string_view> v(items);
    UniqueIdList list = UniqueIdList::FromItems(v);
    // EXPECT records the failure and goes on, so a caller still receives the empty owner when
    // FromItems refuses the items.
    EXPECT_TRUE(list);
    return list;
}

UniqueIdList Own(ItemIdList* list)
{
    return UniqueIdList(list);
}

} // namespace

TEST(IdList, FromItemsWritesThePublishedLayout)
{
    UniqueIdList list = Make({"Fab", "Rx"});
    // 5 bytes for "Fab", 4 for "Rx" and 2 for the terminator make 11.
    EXPECT_EQ(BytesOf(list.get()), (Bytes{5, 0, 'F', 'a', 'b', 4, 0, 'R', 'x', 0, 0}));
    // A count past 255 uses both bytes, low byte first.
    const std::string big(300, 'z');
    // 300 + 2 = 302 = 0x012E, so the first byte is 0x2E and the second 0x01. The whole block is
    // 302 + 2 = 304 bytes, checked with ASSERT because the bytes are indexed next.
    UniqueIdList large = Make({big});
    const Bytes b = BytesOf(large.get());
    ASSERT_EQ(b.size(), 304u);
    EXPECT_EQ(b[0], 302 & 0xFF);
    EXPECT_EQ(b[1], 302 >> 8);
    EXPECT_EQ(GetIDListCount(large.get()), 1u);
}

TEST(IdList, SizeAndCountOfAbsentEmptyAndFullLists)
{
    // Absent and empty differ in size only: no list takes 0 bytes, while the empty list still has
    // its 2-byte terminator. Both count 0 items.
    EXPECT_EQ(GetIDListSize(nullptr), 0u);
    EXPECT_EQ(GetIDListCount(nullptr), 0u);
    EXPECT_EQ(GetIDListSize(DesktopIDList()), 2u);
    EXPECT_EQ(GetIDListCount(DesktopIDList()), 0u);
    UniqueIdList three = Make({"a", "bb", "ccc"});
    EXPECT_EQ(GetIDListSize(three.get()), 3u + 4u + 5u + 2u);
    EXPECT_EQ(GetIDListCount(three.get()), 3u);
}

TEST(IdList, CoAllocZeroedGivesZeros)
{
    auto* block = static_cast<unsigned char*>(CoAllocZeroed(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0);
    TaskMemFree(block);
}

TEST(IdList, CloneCopiesBytesAndKeepsAbsentAbsent)
{
    EXPECT_EQ(CloneIDList(nullptr), nullptr);
    UniqueIdList empty = Own(CloneIDList(DesktopIDList()));
    EXPECT_EQ(BytesOf(empty.get()), Layout({}));
    UniqueIdList list = Make({"one", "two"});
    UniqueIdList copy = Own(CloneIDList(list.get()));
    // The clone must be a block of its own, since list and copy each free what they hold.
    EXPECT_NE(copy.get(), list.get());
    EXPECT_EQ(BytesOf(copy.get()), Layout({"one", "two"}));
}

// The views point at string literals, which live as long as the program, so the parameter sets can
// be stored without copying text.
struct CombineCase {
    std::vector<std::string_view> a, b, expected;
};

class CombineIDListsTest : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombineIDListsTest, ConcatenatesItemsWithOneTerminator)
{
    const CombineCase& c = GetParam();
    UniqueIdList a = UniqueIdList::FromItems(c.a);
    UniqueIdList b = UniqueIdList::FromItems(c.b);
    UniqueIdList both = Own(CombineIDLists(a.get(), b.get()));
    UniqueIdList expected = UniqueIdList::FromItems(c.expected);
    EXPECT_EQ(BytesOf(both.get()), BytesOf(expected.get()));
    // Each input size includes a terminator and the result keeps one, hence the 2 taken off: {"a"}
    // and {"b"} give 5 + 5 - 2 = 8. Two empty lists give 2 + 2 - 2 = 2.
    EXPECT_EQ(GetIDListSize(both.get()), GetIDListSize(a.get()) + GetIDListSize(b.get()) - 2);
}

INSTANTIATE_TEST_SUITE_P(Lists, CombineIDListsTest,
                         ::testing::Values(CombineCase{{}, {"x"}, {"x"}}, CombineCase{{"x"}, {}, {"x"}},
                                           CombineCase{{}, {}, {}}, CombineCase{{"a"}, {"b"}, {"a", "b"}},
                                           CombineCase{{"a", "bb"}, {"ccc", "d"}, {"a", "bb", "ccc", "d"}},
                                           CombineCase{{"1", "22", "333", "4444", "55555"},
                                                       {"6"},
                                                       {"1", "22", "333", "4444", "55555", "6"}}));

TEST(IdList, CombineWithOneAbsentCopiesTheOther)
{
    UniqueIdList x = Make({"x", "y"});
    UniqueIdList left = Own(CombineIDLists(nullptr, x.get()));
    UniqueIdList right = Own(CombineIDLists(x.get(), nullptr));
    EXPECT_EQ(BytesOf(left.get()), BytesOf(x.get()));
    EXPECT_EQ(BytesOf(right.get()), BytesOf(x.get()));
    // Even with nothing to append the result is a new block; handing back x itself would make two
    // owners free it.
    EXPECT_NE(left.get(), x.get());
    EXPECT_EQ(CombineIDLists(nullptr, nullptr), nullptr);
}

TEST(IdList, CopyItemOfOneTwoAndManyItems)
{
    const std::vector<std::vector<std::string_view>> lists = {
        {"only"}, {"first", "second"}, {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g"}};
    for (const auto& items : lists) {
        UniqueIdList list = UniqueIdList::FromItems(items);
        for (std::size_t n = 0; n < items.size(); ++n) {
            // The result is a complete list, one item with its own terminator, which is why it can
            // be compared with Layout of a single entry.
            UniqueIdList item = Own(CopyIDListItem(list.get(), n));
            EXPECT_EQ(BytesOf(item.get()), Layout({items[n]})) << "item " << n;
        }
        // Position count: the empty list; one past it: absent.
        UniqueIdList atEnd = Own(CopyIDListItem(list.get(), items.size()));
        EXPECT_EQ(BytesOf(atEnd.get()), Layout({}));
        // These results are expected to be null, so no owner is needed to free them.
        EXPECT_EQ(CopyIDListItem(list.get(), items.size() + 1), nullptr);
        EXPECT_EQ(CopyIDListItem(list.get(), 1000), nullptr);
    }
    EXPECT_EQ(CopyIDListItem(nullptr, 0), nullptr);
    // The empty list has count 0, so position 0 already is the end and gives the empty list;
    // position 1 is one past it.
    UniqueIdList ofEmpty = Own(CopyIDListItem(DesktopIDList(), 0));
    EXPECT_EQ(BytesOf(ofEmpty.get()), Layout({}));
    EXPECT_EQ(CopyIDListItem(DesktopIDList(), 1), nullptr);
}

TEST(IdList, CopyHeadOfOneTwoAndManyItems)
{
    const std::vector<std::string_view> items = {"a", "bb", "ccc", "dddd", "eeeee"};
    UniqueIdList list = UniqueIdList::FromItems(items);
    // With 5 items n runs from 0 to 7. For 6 and 7 the head is simply the whole list, unlike
    // CopyIDListItem, which gives null beyond the end.
    for (std::size_t n = 0; n <= items.size() + 2; ++n) {
        UniqueIdList head = Own(CopyIDListHead(list.get(), n));
        // The clamp keeps the end iterator inside items when n exceeds their number.
        const std::vector<std::string_view> kept(items.begin(), items.begin() + std::min(n, items.size()));
        UniqueIdList expected = UniqueIdList::FromItems(kept);
        EXPECT_EQ(BytesOf(head.get()), BytesOf(expected.get())) << "n = " << n;
    }
    UniqueIdList one = Make({"x"});
    UniqueIdList zero = Own(CopyIDListHead(one.get(), 0));
    EXPECT_EQ(BytesOf(zero.get()), Layout({}));
    UniqueIdList full = Own(CopyIDListHead(one.get(), 1));
    EXPECT_EQ(BytesOf(full.get()), Layout({"x"}));
    UniqueIdList two = Make({"x", "yz"});
    UniqueIdList first = Own(CopyIDListHead(two.get(), 1));
    EXPECT_EQ(BytesOf(first.get()), Layout({"x"}));
    EXPECT_EQ(CopyIDListHead(nullptr, 3), nullptr);
}

TEST(IdList, HeadAndItemRebuildTheList)
{
    UniqueIdList list = Make({"Computer", "/", "usr", "share"});
    // n is 4 here: the head keeps positions 0 to 2 and the last item is position 3, "share". The
    // split relies on n - 1, so it needs a list with at least one item.
    const std::size_t n = GetIDListCount(list.get());
    UniqueIdList head = Own(CopyIDListHead(list.get(), n - 1));
    UniqueIdList last = Own(CopyIDListItem(list.get(), n - 1));
    UniqueIdList again = Own(CombineIDLists(head.get(), last.get()));
    EXPECT_EQ(BytesOf(again.get()), BytesOf(list.get()));
}

TEST(IdList, ItemAccessStopsAtTheTerminator)
{
    UniqueIdList list = Make({"ab", "c"});
    // The item data leaves out the two count bytes, so "ab" comes back as 2 bytes although its
    // count is 4.
    const auto first = IDListItemData(IDListItemAt(list.get(), 0));
    EXPECT_EQ(std::string(first.begin(), first.end()), "ab");
    const auto second = IDListItemData(IDListItemAt(list.get(), 1));
    EXPECT_EQ(std::string(second.begin(), second.end()), "c");
    // Position 2 is the terminator and has no item, so the pointer is null. CopyIDListItem gives
    // an empty list for the same position.
    EXPECT_EQ(IDListItemAt(list.get(), 2), nullptr);
    EXPECT_EQ(IDListItemAt(nullptr, 0), nullptr);
}

TEST(IdList, UniqueIdListOwnsAndMoves)
{
    UniqueIdList a = Make({"x"});
    // Kept only for comparison: the move must hand over the same block, not a copy of it.
    ItemIdList* raw = a.get();
    UniqueIdList b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    b = Make({"y"}); // frees the first list (the sanitizer build checks it)
    EXPECT_EQ(BytesOf(b.get()), Layout({"y"}));
    // release gives the block up without freeing it, so c becomes its one owner and reset frees it
    // once.
    UniqueIdList c(b.release());
    EXPECT_FALSE(b);
    c.reset();
    EXPECT_FALSE(c);
    UniqueIdList empty = UniqueIdList::Empty();
    EXPECT_EQ(BytesOf(empty.get()), Layout({}));
}

TEST(IdList, FromBytesAcceptsWellFormedListsOnly)
{
    const Bytes good = Layout({"ab", "c"});
    UniqueIdList list = UniqueIdList::FromBytes(good);
    EXPECT_EQ(BytesOf(list.get()), good);

    // Trailing bytes after the terminator are not part of the list.
    Bytes padded = good;
    padded.push_back(0xAA);
    EXPECT_EQ(BytesOf(UniqueIdList::FromBytes(padded).get()), good);

    const std::vector<Bytes> bad = {
        {},                 // nothing
        {0},                // half a terminator
        {4, 0, 'a', 'b'},   // no terminator
        {9, 0, 'a', 0, 0},  // count runs past the buffer
        {1, 0, 0, 0},       // count smaller than itself
        {0xFF, 0xFF, 0, 0}, // huge count
        {3, 0, 'a', 0},     // terminator cut short
    };
    for (const Bytes& b : bad)
        EXPECT_FALSE(UniqueIdList::FromBytes(b)) << "size " << b.size();
}

TEST(IdList, ItemsTooLongForTheirCountAreRefused)
{
    // 65534 + 2 = 65536 does not fit the 16-bit count. Cut to 16 bits it would be 0, which reads
    // as the terminator.
    const std::string tooLong(65534, 'x');
    // The span points at this one view, so the view has to be a named variable that outlives the
    // call.
    const std::string_view view = tooLong;
    EXPECT_FALSE(UniqueIdList::FromItems(std::span(&view, 1)));
    const std::string longest(65533, 'x');
    const std::string_view ok = longest;
    UniqueIdList list = UniqueIdList::FromItems(std::span(&ok, 1));
    ASSERT_TRUE(list);
    // The largest count, 65533 + 2 = 65535, plus the 2-byte terminator.
    EXPECT_EQ(GetIDListSize(list.get()), 65537u);
}

TEST(IdList, SameBytesComparesContent)
{
    UniqueIdList a = Make({"x", "y"});
    UniqueIdList b = Make({"x", "y"});
    UniqueIdList c = Make({"x", "z"});
    EXPECT_TRUE(SameIDListBytes(a.get(), b.get()));
    EXPECT_FALSE(SameIDListBytes(a.get(), c.get()));
    EXPECT_FALSE(SameIDListBytes(a.get(), nullptr));
    // Two absent lists are the same, but an absent list differs from one that exists.
    EXPECT_TRUE(SameIDListBytes(nullptr, nullptr));
}
