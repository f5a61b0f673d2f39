// What leaves the size helper is what its client reads back, and nothing the
// helper's measuring got wrong is passed on as exact.
#include "platform/ProbeProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace densora::platform;
using namespace densora::platform::probe;

namespace {

class Canned final : public EntryMeasurer {
public:
    explicit Canned(std::vector<EntryReply> r) : replies_(std::move(r)) {}
    void Measure(int, const int*, std::size_t n, std::vector<EntryReply>& replies,
                 std::vector<DiskExtent>& extents) override
    {
        for (std::size_t i = 0; i < n; ++i)
            replies[i] = replies_[i];
        extents = {{1 << 20, 4096}, {2 << 20, 8192}};
    }

private:
    std::vector<EntryReply> replies_;
};

EntryReply Exact(std::int64_t own, std::uint32_t first, std::uint32_t count, std::uint32_t mode, std::int64_t size)
{
    EntryReply r{EntryStatus::Exact, own, first, count, 300};
    r.size = size;
    r.blocks = 16;
    r.mode = mode;
    r.links = 3;
    return r;
}

} // namespace

TEST(SizeHelperProtocol, OnlySaneAnswersLeaveAsExact)
{
    struct Case {
        const char* what;
        EntryReply measured;
        EntryStatus sent;
    };
    const std::vector<Case> cases = {
        {"a regular file with both extents", Exact(10, 0, 2, S_IFREG | 0644, 70000), EntryStatus::Exact},
        {"a symbolic link", Exact(18, 0, 0, S_IFLNK | 0777, 18), EntryStatus::Exact},
        {"extents past the list", Exact(0, 1, 2, S_IFREG | 0644, 1), EntryStatus::Failed},
        {"a folder called exact", Exact(0, 0, 0, S_IFDIR | 0755, 4096), EntryStatus::Failed},
        {"a negative size", Exact(0, 0, 0, S_IFREG | 0644, -1), EntryStatus::Failed},
        {"negative own bytes", Exact(-5, 0, 0, S_IFREG | 0644, 1), EntryStatus::Failed},
        {"refused", EntryReply{EntryStatus::Refused, 7, 0, 1, 9}, EntryStatus::Refused},
        {"a status nobody knows", EntryReply{static_cast<EntryStatus>(7), 0, 0, 0, 0}, EntryStatus::Failed},
    };
    std::vector<EntryReply> measured;
    for (const Case& c : cases)
        measured.push_back(c.measured);
    Canned canned(measured);
    std::string header;
    AppendRequestHeader(static_cast<std::uint32_t>(cases.size()), header);
    const std::vector<int> fds(cases.size() + 1, -1);
    std::string out;
    ASSERT_TRUE(HandleRequest(reinterpret_cast<const unsigned char*>(header.data()), header.size(), fds.data(),
                              fds.size(), false, canned, out));

    std::vector<EntryReply> got;
    std::vector<DiskExtent> extents;
    const long used = ParseReply(reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                                 static_cast<std::uint32_t>(cases.size()), got, extents);
    ASSERT_EQ(used, static_cast<long>(out.size()));
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].status, cases[i].sent) << cases[i].what;
        if (got[i].status != EntryStatus::Exact) {
            EXPECT_EQ(got[i].count, 0u) << cases[i].what;
            EXPECT_EQ(got[i].mode, 0u) << cases[i].what;
            EXPECT_EQ(got[i].size, 0) << cases[i].what;
            continue;
        }
        EXPECT_EQ(got[i].own, cases[i].measured.own) << cases[i].what;
        EXPECT_EQ(got[i].size, cases[i].measured.size) << cases[i].what;
        EXPECT_EQ(got[i].mode, cases[i].measured.mode) << cases[i].what;
        EXPECT_EQ(got[i].links, 3u) << cases[i].what;
        EXPECT_EQ(got[i].ino, 300u) << cases[i].what;
        ASSERT_EQ(got[i].count, cases[i].measured.count) << cases[i].what;
        for (std::uint32_t k = 0; k < got[i].count; ++k)
            EXPECT_EQ(extents[got[i].first + k].bytenr, (k + 1ull) << 20) << cases[i].what;
    }
    // Cut anywhere, the reply asks for more bytes; the client never reads
    // a part of it as a whole.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
        std::vector<EntryReply> part;
        std::vector<DiskExtent> partExtents;
        EXPECT_EQ(ParseReply(reinterpret_cast<const unsigned char*>(out.data()), cut,
                             static_cast<std::uint32_t>(cases.size()), part, partExtents),
                  0)
            << cut;
        EXPECT_TRUE(part.empty() && partExtents.empty()) << cut;
    }
}

TEST(SizeHelperProtocol, ClientRejectsRecordsThatMakeNoSense)
{
    // A helper that is not ours, or broken: the client stops believing it.
    const auto reply = [](std::uint32_t status, std::uint32_t mode, std::int64_t size, std::uint64_t ino) {
        std::string out;
        const auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
        put(kMagic);
        put(std::uint32_t{0});
        put(status);
        put(std::uint32_t{0}); // extents
        put(std::int64_t{0});  // own
        put(ino);
        put(size);
        put(std::int64_t{0}); // blocks
        put(mode);
        put(std::uint32_t{1}); // links
        return out;
    };
    struct Case {
        const char* what;
        std::string bytes;
        long expected; // bytes taken, or -1
    };
    const std::vector<Case> cases = {
        {"a sane exact file", reply(0, S_IFREG | 0600, 5, 1), static_cast<long>(kHeaderBytes + kEntryBytes)},
        {"exact, but a folder", reply(0, S_IFDIR | 0700, 5, 1), -1},
        {"exact, but a negative size", reply(0, S_IFREG | 0600, -1, 1), -1},
        {"refused, yet with a stat", reply(1, S_IFREG | 0600, 5, 1), -1},
        {"a status out of range", reply(3, 0, 0, 0), -1},
    };
    for (const Case& c : cases) {
        std::vector<EntryReply> got;
        std::vector<DiskExtent> extents;
        EXPECT_EQ(ParseReply(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), 1, got, extents),
                  c.expected)
            << c.what;
        EXPECT_EQ(got.size(), c.expected > 0 ? 1u : 0u) << c.what;
    }
}
