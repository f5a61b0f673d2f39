/*
 * Reads real temporary folders through DirReader and compares what comes back with what was put
 * there or with what fstatat says. OpenDirectory supplies the descriptor, which the test keeps
 * open for as long as the reader uses it. The read position belongs to that descriptor, not to the
 * reader, which is why rewinding matters when a folder is read twice. Next returns false both at
 * the end and on failure; error() tells the two apart.
 */
#include "platform/DirReader.h"
#include "scan/FixtureTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using densora::platform::DirEntry;
using densora::platform::DirReader;
using densora::platform::OpenDirectory;
using densora::test::TempTree;

namespace {

// A multiset keeps duplicates, so an entry listed twice fails the comparison. Each name is copied
// before the next call reuses e.
std::multiset<std::string> ReadAll(DirReader& reader)
{
    std::multiset<std::string> names;
    DirEntry e;
    while (reader.Next(e))
        names.insert(e.name);
    return names;
}

} // namespace

TEST(DirReader, ListsEveryEntryOnceWithoutDotAndDotDot)
{
    TempTree t;
    std::multiset<std::string> expected;
    // More entries than one 32 KiB buffer holds, so the listing takes several reads.
    for (int i = 0; i < 3000; ++i) {
        // Names of 27 to 30 characters take 48 or 56 bytes each as dirent64 records, about 163 KiB
        // for all 3000.
        const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        t.File(name, 0);
        expected.insert(name);
    }
    // A legal name that a filter testing just the leading dots would drop.
    t.Dir("..x");
    expected.insert("..x");
    const auto fd = OpenDirectory(AT_FDCWD, t.Root().c_str());
    ASSERT_TRUE(fd);
    DirReader reader(fd.get());
    EXPECT_EQ(ReadAll(reader), expected);
    EXPECT_EQ(reader.error(), 0);
}

TEST(DirReader, ReportsTypesAndInodes)
{
    TempTree t;
    t.Dir("d");
    t.File("f", 1);
    t.Symlink("f", "l");
    const auto fd = OpenDirectory(AT_FDCWD, t.Root().c_str());
    DirReader reader(fd.get());
    DirEntry e;
    int seen = 0;
    while (reader.Next(e)) {
        struct stat st {};
        ASSERT_EQ(::fstatat(fd.get(), e.name, &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(e.inode, st.st_ino) << e.name;
        // A file system may leave the type unknown, so it is compared where given.
        if (e.type != DT_UNKNOWN) {
            const unsigned char want = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            EXPECT_EQ(e.type, want) << e.name;
        }
        ++seen;
    }
    // Without this count an empty listing would pass.
    EXPECT_EQ(seen, 3);
}

TEST(DirReader, ConstructorRewindsAndResetReusesTheBuffer)
{
    TempTree a;
    TempTree b;
    a.File("one", 1);
    a.File("two", 1);
    b.File("three", 1);
    const auto fa = OpenDirectory(AT_FDCWD, a.Root().c_str());
    const auto fb = OpenDirectory(AT_FDCWD, b.Root().c_str());
    {
        DirReader first(fa.get());
        EXPECT_EQ(ReadAll(first).size(), 2u);
    }
    DirReader again(fa.get()); // the offset was at the end: rewound
    EXPECT_EQ(ReadAll(again), (std::multiset<std::string>{"one", "two"}));
    again.Reset(fb.get(), false); // fresh descriptor, already at its start
    EXPECT_EQ(ReadAll(again), (std::multiset<std::string>{"three"}));
    // Read to its end above, so this Reset has to rewind.
    again.Reset(fa.get());
    EXPECT_EQ(ReadAll(again), (std::multiset<std::string>{"one", "two"}));
}

TEST(DirReader, OpenDirectoryRefusesLinksAndFiles)
{
    TempTree t;
    t.Dir("real");
    t.Symlink("real", "link");
    t.File("file", 1);
    const auto root = OpenDirectory(AT_FDCWD, t.Root().c_str());
    EXPECT_TRUE(OpenDirectory(root.get(), "real"));
    // Cleared so that the check below cannot pass on an old value.
    errno = 0;
    EXPECT_FALSE(OpenDirectory(root.get(), "link"));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno; // the kernel may answer either
    EXPECT_FALSE(OpenDirectory(root.get(), "file"));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(OpenDirectory(root.get(), "missing"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(DirReader, BadDescriptorEndsWithAnError)
{
    DirReader reader(-1);
    DirEntry e;
    EXPECT_FALSE(reader.Next(e));
    EXPECT_EQ(reader.error(), EBADF);
}
