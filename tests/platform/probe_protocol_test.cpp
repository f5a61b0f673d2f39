// What leaves the size helper is what its client reads back, a request the
// helper cannot make sense of ends the conversation, and nothing the
// helper's measuring got wrong is passed on as exact.
#include "platform/ProbeProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace densora::platform;
using namespace densora::platform::probe;

namespace {

class Canned final : public EntryMeasurer {
public:
    explicit Canned(std::vector<EntryReply> r) : replies_(std::move(r)) {}
    bool Measure(const int*, std::size_t nFolders, const EntryQuery* queries, std::size_t n,
                 std::vector<EntryReply>& replies, std::vector<DiskExtent>& extents,
                 std::vector<std::uint64_t>& unshared) override
    {
        folders = nFolders;
        seen.assign(queries, queries + n);
        for (std::size_t i = 0; i < n; ++i)
            replies[i] = replies_[i];
        extents = {{1 << 20, 4096}, {2 << 20, 8192}};
        unshared = {2 << 20, 5 << 20};
        return true;
    }
    std::size_t folders = 0;
    std::vector<EntryQuery> seen;

private:
    std::vector<EntryReply> replies_;
};

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

TEST(SizeHelperProtocol, OnlySaneAnswersLeaveAsAnswered)
{
    struct Case {
        const char* what;
        EntryReply measured;
        EntryStatus sent;
    };
    const std::vector<Case> cases = {
        {"a file with both extents", EntryReply{EntryStatus::Exact, 10, 0, 2}, EntryStatus::Exact},
        {"a file with inline data only", EntryReply{EntryStatus::Exact, 18, 0, 0}, EntryStatus::Exact},
        {"a file with data still in memory", EntryReply{EntryStatus::Unsettled, 8192, 0, 1}, EntryStatus::Unsettled},
        {"unsettled, extents past the list", EntryReply{EntryStatus::Unsettled, 0, 2, 1}, EntryStatus::Failed},
        {"extents past the list", EntryReply{EntryStatus::Exact, 0, 1, 2}, EntryStatus::Failed},
        {"negative own bytes", EntryReply{EntryStatus::Exact, -5, 0, 0}, EntryStatus::Failed},
        {"refused", EntryReply{EntryStatus::Refused, 7, 0, 1}, EntryStatus::Refused},
        {"closed to the user, its figures left behind", EntryReply{EntryStatus::Closed, 7, 0, 2}, EntryStatus::Closed},
        {"a status nobody knows", EntryReply{static_cast<EntryStatus>(7), 0, 0, 0}, EntryStatus::Failed},
    };
    std::vector<EntryReply> measured;
    std::vector<EntryQuery> queries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        measured.push_back(cases[i].measured);
        queries.push_back(
            EntryQuery{300 + i, static_cast<std::int64_t>(i) * 4096, 4096, static_cast<std::uint32_t>(i % 2)});
    }
    Canned canned(measured);
    std::string request;
    AppendRequest(2, queries.data(), queries.size(), request);
    ASSERT_EQ(RequestBytes(Bytes(request)), request.size());
    const std::vector<int> fds(2, -1);
    std::string out;
    ASSERT_TRUE(HandleRequest(Bytes(request), request.size(), fds.data(), fds.size(), false, canned, out));
    // The measurer got the queries as the client sent them.
    EXPECT_EQ(canned.folders, 2u);
    ASSERT_EQ(canned.seen.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(canned.seen[i].ino, queries[i].ino);
        EXPECT_EQ(canned.seen[i].blocksBytes, queries[i].blocksBytes);
        EXPECT_EQ(canned.seen[i].folder, queries[i].folder);
    }

    std::vector<EntryReply> got;
    std::vector<DiskExtent> extents;
    std::vector<std::uint64_t> unshared;
    const long used =
        ParseReply(Bytes(out), out.size(), static_cast<std::uint32_t>(cases.size()), got, extents, unshared);
    ASSERT_EQ(used, static_cast<long>(out.size()));
    // The extents told unshared come through as the helper told them.
    EXPECT_EQ(unshared, (std::vector<std::uint64_t>{2 << 20, 5 << 20}));
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].status, cases[i].sent) << cases[i].what;
        if (got[i].status != EntryStatus::Exact && got[i].status != EntryStatus::Unsettled) {
            EXPECT_EQ(got[i].count, 0u) << cases[i].what;
            EXPECT_EQ(got[i].own, 0) << cases[i].what;
            continue;
        }
        EXPECT_EQ(got[i].own, cases[i].measured.own) << cases[i].what;
        ASSERT_EQ(got[i].count, cases[i].measured.count) << cases[i].what;
        for (std::uint32_t k = 0; k < got[i].count; ++k)
            EXPECT_EQ(extents[got[i].first + k].bytenr, (k + 1ull) << 20) << cases[i].what;
    }
    // Cut anywhere, the reply asks for more bytes; the client never reads
    // a part of it as a whole.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
        std::vector<EntryReply> part;
        std::vector<DiskExtent> partExtents;
        std::vector<std::uint64_t> partUnshared;
        EXPECT_EQ(
            ParseReply(Bytes(out), cut, static_cast<std::uint32_t>(cases.size()), part, partExtents, partUnshared), 0)
            << cut;
        EXPECT_TRUE(part.empty() && partExtents.empty() && partUnshared.empty()) << cut;
    }
}

TEST(SizeHelperProtocol, RequestsThatMakeNoSenseEndTheConversation)
{
    const auto request = [](std::uint32_t magic, std::uint32_t folders, std::uint32_t entries,
                            std::vector<EntryQuery> queries) {
        std::string out;
        AppendRequest(folders, queries.data(), queries.size(), out);
        std::memcpy(out.data(), &magic, 4);
        std::memcpy(out.data() + 8, &entries, 4);
        return out;
    };
    const EntryQuery one{300, 4096, 4096, 0};
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t fds;
        bool truncated;
        RequestStatus expected;
    };
    const std::vector<Case> cases = {
        {"the earlier protocol's magic", request(0x34504244, 1, 1, {one}), 1, false, RequestStatus::Malformed},
        {"no folder", request(kMagic, 0, 1, {one}), 0, false, RequestStatus::Malformed},
        {"too many folders", request(kMagic, kMaxFolders + 1, 1, {one}), kMaxFolders + 1, false,
         RequestStatus::Malformed},
        {"no entry", request(kMagic, 1, 0, {}), 1, false, RequestStatus::Malformed},
        {"a huge count", request(kMagic, 1, 0xFFFFFFFFu, {one}), 1, false, RequestStatus::Malformed},
        {"fewer entries than counted", request(kMagic, 1, 2, {one}), 1, false, RequestStatus::Malformed},
        {"more entries than counted", request(kMagic, 1, 1, {one, one}), 1, false, RequestStatus::Malformed},
        {"a short header", std::string("DBP5\1\0\0\0", 8), 1, false, RequestStatus::Malformed},
        {"an entry of a folder not sent", request(kMagic, 1, 1, {{300, 0, 4096, 1}}), 1, false,
         RequestStatus::Malformed},
        {"inode number 0", request(kMagic, 1, 1, {{0, 0, 4096, 0}}), 1, false, RequestStatus::Malformed},
        {"fewer descriptors than folders", request(kMagic, 2, 1, {one}), 1, false, RequestStatus::WrongDescriptors},
        {"more descriptors than folders", request(kMagic, 1, 1, {one}), 2, false, RequestStatus::WrongDescriptors},
        {"descriptors cut off", request(kMagic, 1, 1, {one}), 1, true, RequestStatus::WrongDescriptors},
    };
    for (const Case& c : cases) {
        Canned canned({EntryReply{EntryStatus::Exact, 1, 0, 0}, EntryReply{EntryStatus::Exact, 1, 0, 0}});
        const std::vector<int> fds(c.fds, -1);
        std::string out;
        EXPECT_FALSE(HandleRequest(Bytes(c.bytes), c.bytes.size(), fds.data(), fds.size(), c.truncated, canned, out))
            << c.what;
        EXPECT_TRUE(canned.seen.empty()) << c.what << ": nothing measured";
        ASSERT_EQ(out.size(), kHeaderBytes) << c.what;
        std::uint32_t status = 0;
        std::memcpy(&status, out.data() + 4, 4);
        EXPECT_EQ(status, static_cast<std::uint32_t>(c.expected)) << c.what;
        std::vector<EntryReply> got;
        std::vector<DiskExtent> extents;
        std::vector<std::uint64_t> unshared;
        EXPECT_EQ(ParseReply(Bytes(out), out.size(), 1, got, extents, unshared), -1) << c.what;
    }
}

TEST(SizeHelperProtocol, ClientRejectsRecordsThatMakeNoSense)
{
    // A helper that is not ours, or broken: the client stops believing it.
    // One entry, then `told` extents told unshared of which `sent` follow.
    const auto reply = [](std::uint32_t status, std::uint32_t extents, std::int64_t own, std::uint32_t told = 0,
                          std::uint32_t sent = 0) {
        std::string out;
        const auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
        put(kMagic);
        put(std::uint32_t{0});
        put(status);
        put(extents);
        put(own);
        if (extents == 0) {
            put(told);
            for (std::uint32_t k = 0; k < sent; ++k)
                put(std::uint64_t{k + 1} << 12);
        }
        return out;
    };
    const long whole = static_cast<long>(kHeaderBytes + kEntryBytes + 4);
    struct Case {
        const char* what;
        std::string bytes;
        long expected; // bytes taken, 0 for more, or -1
    };
    const std::vector<Case> cases = {
        {"a sane exact file", reply(0, 0, 5), whole},
        {"with two extents told unshared", reply(0, 0, 5, 2, 2), whole + 16},
        {"extents told unshared still to come", reply(0, 0, 5, 2, 1), 0},
        {"more told unshared than a reply may tell", reply(0, 0, 5, kMaxUnshared + 1, 0), -1},
        {"exact, but negative", reply(0, 0, -1), -1},
        {"exact, with too many extents", reply(0, kMaxExtentsPerEntry + 1, 0), -1},
        {"exact, its extents still to come", reply(0, 1, 0), 0},
        {"refused, yet with a figure", reply(1, 0, 5), -1},
        {"a sane unsettled file", reply(3, 0, 4096), whole},
        {"unsettled, but negative", reply(3, 0, -1), -1},
        {"a file closed to the user", reply(4, 0, 0), whole},
        {"closed, yet with a figure", reply(4, 0, 5), -1},
        {"closed, yet with extents", reply(4, 1, 0), -1},
        {"a status out of range", reply(5, 0, 0), -1},
    };
    for (const Case& c : cases) {
        std::vector<EntryReply> got;
        std::vector<DiskExtent> extents;
        std::vector<std::uint64_t> unshared;
        EXPECT_EQ(ParseReply(Bytes(c.bytes), c.bytes.size(), 1, got, extents, unshared), c.expected) << c.what;
        EXPECT_EQ(got.size(), c.expected > 0 ? 1u : 0u) << c.what;
        if (c.expected <= 0) {
            EXPECT_TRUE(unshared.empty()) << c.what;
        }
    }
}

TEST(SizeHelperProtocol, ARequestWhoseReplyWouldBeTooLargeIsRefusedAndTheConversationGoesOn)
{
    // One file of many extents named again and again: each entry is
    // answered in full, so the reply grows with every repetition while the
    // helper's own list stays one file long.
    class Repeated final : public EntryMeasurer {
    public:
        explicit Repeated(std::uint32_t extentsOfTheFile) : count_(extentsOfTheFile) {}
        bool Measure(const int*, std::size_t, const EntryQuery*, std::size_t n, std::vector<EntryReply>& replies,
                     std::vector<DiskExtent>& extents, std::vector<std::uint64_t>&) override
        {
            for (std::uint32_t k = 0; k < count_; ++k)
                extents.push_back({(k + 1ull) << 20, 4096});
            for (std::size_t i = 0; i < n; ++i)
                replies[i] = EntryReply{EntryStatus::Exact, 0, 0, count_};
            return true;
        }

    private:
        std::uint32_t count_;
    };
    // A measurer whose own lists outgrew what a reply may carry.
    class Overgrown final : public EntryMeasurer {
    public:
        bool Measure(const int*, std::size_t, const EntryQuery*, std::size_t, std::vector<EntryReply>&,
                     std::vector<DiskExtent>&, std::vector<std::uint64_t>&) override
        {
            return false;
        }
    };
    struct Case {
        const char* what;
        std::uint32_t entries;
        std::uint32_t extentsOfTheFile;
        bool measurerOvergrown;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"8,192 extents named 4,096 times (512 MiB)", kMaxEntries, 8192, false, false},
        {"8,192 extents named 256 times (32 MiB and the headers)", 256, 8192, false, false},
        {"8,192 extents named 255 times", 255, 8192, false, true},
        {"the largest file a reply may tell, once", 1, kMaxExtentsPerEntry, false, true},
        {"the measurer's own lists too large", 10, 0, true, false},
    };
    for (const Case& c : cases) {
        std::vector<EntryQuery> queries(c.entries, EntryQuery{300, 4096, 4096, 0});
        std::string request;
        AppendRequest(1, queries.data(), queries.size(), request);
        Repeated repeated(c.extentsOfTheFile);
        Overgrown overgrown;
        EntryMeasurer& measurer = c.measurerOvergrown ? static_cast<EntryMeasurer&>(overgrown) : repeated;
        const int fd = -1;
        std::string out;
        EXPECT_TRUE(HandleRequest(Bytes(request), request.size(), &fd, 1, false, measurer, out))
            << c.what << ": the conversation goes on";
        EXPECT_LE(out.size(), kMaxReplyBytes) << c.what;
        std::vector<EntryReply> got;
        std::vector<DiskExtent> extents;
        std::vector<std::uint64_t> unshared;
        const long used = ParseReply(Bytes(out), out.size(), c.entries, got, extents, unshared);
        if (c.answered) {
            EXPECT_EQ(used, static_cast<long>(out.size())) << c.what;
            EXPECT_EQ(got.size(), c.entries) << c.what;
        } else {
            EXPECT_EQ(out.size(), kHeaderBytes) << c.what;
            EXPECT_EQ(used, kTooLargeReply) << c.what;
            EXPECT_TRUE(got.empty() && extents.empty()) << c.what;
        }
    }
}
