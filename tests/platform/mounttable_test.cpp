// The mount table's lines as the kernel writes them, and which mounts are
// volumes a user browses.
#include "platform/MountTable.h"

#include <gtest/gtest.h>

#include <algorithm>

using densora::platform::IsVolumeMount;
using densora::platform::MountEntry;
using densora::platform::ParseMountInfoLine;

namespace {

struct LineCase {
    const char* name;
    const char* line;
    bool parses;
    const char* mountPoint;
    const char* type;
    const char* source;
    bool volume;
};

class MountLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(MountLineTable, ReadsWhereWhatAndFrom)
{
    const LineCase& c = GetParam();
    const std::optional<MountEntry> entry = ParseMountInfoLine(c.line);
    ASSERT_EQ(entry.has_value(), c.parses);
    if (!entry)
        return;
    EXPECT_EQ(entry->mountPoint, c.mountPoint);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->source, c.source);
    EXPECT_EQ(IsVolumeMount(*entry), c.volume);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MountLineTable,
    ::testing::Values(LineCase{"Btrfs", "29 1 0:26 / /home rw,relatime shared:1 - btrfs /dev/sda2 rw,compress=zstd:3",
                               true, "/home", "btrfs", "/dev/sda2", true},
                      LineCase{"BlankEscaped", "40 29 8:17 / /media/My\\040Disk rw - fuseblk /dev/sdb1 rw,user_id=0",
                               true, "/media/My Disk", "fuseblk", "/dev/sdb1", true},
                      LineCase{"NoOptionalFields", "22 1 0:5 / /proc rw,nosuid - proc proc rw", true, "/proc", "proc",
                               "proc", false},
                      LineCase{"SeveralOptionalFields", "50 1 0:40 / /srv rw shared:7 master:3 - nfs4 host:/export rw",
                               true, "/srv", "nfs4", "host:/export", true},
                      LineCase{"Tmpfs", "30 1 0:27 / /run rw - tmpfs tmpfs rw", true, "/run", "tmpfs", "tmpfs", false},
                      LineCase{"Truncated", "30 1 0:27 / /run", false, "", "", "", false},
                      LineCase{"NoSeparator", "30 1 0:27 / /run rw shared:1 tmpfs tmpfs rw", false, "", "", "", false}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

TEST(MountTableTest, TheRootIsInTheTable)
{
    std::vector<MountEntry> mounts;
    std::string why;
    ASSERT_TRUE(densora::platform::ReadMountTable(mounts, why)) << why;
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.mountPoint == "/"; }));
}

} // namespace
