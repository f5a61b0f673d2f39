// Desktop actions without a window: deleting for good where there is no
// trash, and the type of an entry.
#include "shell/DesktopActions.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace densora::shell;

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(DesktopAppsTest, AFolderIsADirectory)
{
    densora::test::TempTree dir("type");
    EXPECT_EQ(ContentTypeOf(dir.Root()), "inode/directory");
}

TEST(DeleteEntryTest, AFolderGoesForGoodButNotWhatItsLinksPointAt)
{
    densora::test::TempTree dir("delete");
    dir.File("outside/keep.txt", 10);
    dir.File("doomed/sub/file", 10);
    ASSERT_EQ(::symlink(dir.Path("outside").c_str(), dir.Path("doomed/link").c_str()), 0);
    std::string why;
    EXPECT_TRUE(DeleteEntry(dir.Path("doomed"), why)) << why;
    EXPECT_FALSE(Exists(dir.Path("doomed")));
    EXPECT_TRUE(Exists(dir.Path("outside/keep.txt")));
}

} // namespace
