// Path helpers, folder tests, the platform test and the backup privilege.
#include "platform/Capabilities.h"
#include "support/TempTree.h"
#include "support/UserSwitch.h"
#include "voxutils/VoxUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

// Runs body in a child process (capabilities changed there stay there);
// returns its exit status.
int InChild(const std::function<int()>& body)
{
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice. Only the low 8 bits of the result survive, and a failed
    // EXPECT in the child would not reach the parent's test result, so the bodies report through
    // small codes.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    // The failed fork is tested first, because waitpid with -1 would wait for any child. A child
    // killed by a signal also gives -1, which no body returns.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Reads all the capabilities of the process, changes one flag and writes the set back, so the
// others stay as they were.
bool SetCapability(cap_value_t cap, cap_flag_t set, cap_flag_value_t value)
{
    cap_t caps = cap_get_proc();
    const bool ok = caps && cap_set_flag(caps, set, 1, &cap, value) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

} // namespace

TEST(IncludeTrailingChar, AppendsOnlyWhenMissing)
{
    struct Case {
        const char* text;
        char ch;
        const char* expected;
    } const cases[] = {
        {"", '/', ""},   {"/home/data", '/', "/home/data/"}, {"/home/data/", '/', "/home/data/"},
        {"/", '/', "/"}, {"C:\\Data", '\\', "C:\\Data\\"},   {"C:\\Data\\", '\\', "C:\\Data\\"},
        {"", '\\', ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IncludeTrailingChar(c.text, c.ch), c.expected) << c.text;
}

TEST(DirExists, FoldersFilesLinksAndMissingPaths)
{
    const densora::test::TempTree scratch("vox");
    ASSERT_EQ(::mkdir(scratch.Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::close(::creat(scratch.Path("file").c_str(), 0644)), 0);
    ASSERT_EQ(::symlink("folder", scratch.Path("folderlink").c_str()), 0);
    ASSERT_EQ(::symlink("missing", scratch.Path("dangling").c_str()), 0);

    struct Case {
        std::string path;
        bool wide;   // WideDirExists: the final link is not followed
        bool narrow; // DirExists: follows it
    } const cases[] = {
        {scratch.Path("folder"), true, true},
        {scratch.Path("folder") + "/", true, true},
        {scratch.Path("file"), false, false},
        {scratch.Path("folderlink"), false, true},
        {scratch.Path("folderlink") + "/", false, true},
        {scratch.Path("dangling"), false, false},
        {scratch.Path("missing"), false, false},
        {"", false, false},
        {"/", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideDirExists(c.path), c.wide) << c.path;
        EXPECT_EQ(DirExists(c.path), c.narrow) << c.path;
    }
}

TEST(Platform, OffersTheCompressionService)
{
    EXPECT_TRUE(IsWinNT());
    EXPECT_TRUE(IsWin2000OrLater());
}

// Names must match exactly: another case, a trailing blank or a different privilege is refused.
TEST(EnablePrivilege, UnknownNamesAreRefused)
{
    for (const char* name : {"", "SeRestorePrivilege", "SeDebugPrivilege", "sebackupprivilege", "SeBackupPrivilege "})
        EXPECT_FALSE(EnablePrivilege(name)) << '"' << name << '"';
}

TEST(EnablePrivilege, BackupPrivilegeRaisesTheReadSearchCapability)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, whose permitted set holds CAP_DAC_READ_SEARCH";
    EXPECT_TRUE(EnableBackupPrivilege());
    EXPECT_TRUE(densora::platform::IsCapabilityEffective(CAP_DAC_READ_SEARCH));

    // Permitted but not effective: raised, and then it works.
    EXPECT_EQ(InChild([] {
                  if (!SetCapability(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE, CAP_CLEAR) ||
                      densora::platform::IsCapabilityEffective(CAP_DAC_READ_SEARCH))
                      return 2;
                  return EnableBackupPrivilege() && densora::platform::IsCapabilityEffective(CAP_DAC_READ_SEARCH) ? 0
                                                                                                                  : 1;
              }),
              0);
    // Not even permitted: false, and nothing changes.
    EXPECT_EQ(InChild([] {
                  if (!SetCapability(CAP_DAC_READ_SEARCH, CAP_EFFECTIVE, CAP_CLEAR) ||
                      !SetCapability(CAP_DAC_READ_SEARCH, CAP_PERMITTED, CAP_CLEAR))
                      return 2;
                  return !EnableBackupPrivilege() && !densora::platform::IsCapabilityEffective(CAP_DAC_READ_SEARCH) ? 0
                                                                                                                    : 1;
              }),
              0);
}

TEST(EnablePrivilege, BackupPrivilegeLetsAnOrdinaryUserReadAClosedFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch user and keep capabilities";
    const densora::test::TempTree scratch("vox");
    // Lets other users pass through the parent folder, so that the refusal below comes from the
    // 0700 of the closed folder itself.
    ASSERT_EQ(::chmod(scratch.Root().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.Path("closed").c_str(), 0700), 0);
    const std::string closed = scratch.Path("closed");
    // An ordinary user who kept only the read-search capability (permitted,
    // not effective) is refused until the privilege is enabled.
    EXPECT_EQ(InChild([&] {
                  if (!densora::test::BecomeNobodyHoldingReadSearch())
                      return 3;
                  // EACCES shows that the permissions refused, not a wrong path. The exit codes 3
                  // to 6 tell which step failed.
                  if (::open(closed.c_str(), O_RDONLY | O_DIRECTORY) >= 0 || errno != EACCES)
                      return 4;
                  if (!EnableBackupPrivilege())
                      return 5;
                  return ::open(closed.c_str(), O_RDONLY | O_DIRECTORY) >= 0 ? 0 : 6;
              }),
              0);
}
