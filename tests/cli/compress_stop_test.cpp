// densora-cli compress asked to stop (Ctrl-C, SIGTERM) stops between two
// files: what was switched stays so, every other file is exactly as it was,
// and the command says where it stopped and how many named paths it never
// tried.
#include "cli/CompressFixtures.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace densora::test;

namespace {

struct Stopped {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs densora-cli with args and sends it signal as soon as started() holds
// (looked at every millisecond, for ten seconds at most).
Stopped RunAndSignal(const std::vector<std::string>& args, int signal, const std::function<bool()>& started)
{
    char outName[] = "/tmp/densora-stop-out-XXXXXX";
    char errName[] = "/tmp/densora-stop-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    Stopped r;
    std::vector<std::string> argv{DENSORA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    for (int waited = 0; waited < 10000 && !started(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadWholeFile(outName);
    r.err = ReadWholeFile(errName);
    ::close(outFd);
    ::close(errFd);
    ::unlink(outName);
    ::unlink(errName);
    return r;
}

} // namespace

TEST(CompressStop, ASignalStopsBetweenFilesAndSaysWhatWasNotTried)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        MOUNT_OR_SKIP(m, LoopFs::Btrfs, 1024);
        ASSERT_EQ(::mkdir(m.Path("big").c_str(), 0755), 0);
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(WriteCompressibleFile(m.Path("big/" + std::to_string(i)), 1 << 20));
        for (const char* f : {"later-1", "later-2"})
            ASSERT_TRUE(WriteCompressibleFile(m.Path(f), 1 << 20));
        m.Sync();
        const auto before = RecordTree(m.Root());

        // The signal comes once the folder's own setting is switched: the
        // files in it are under way then.
        const std::string folder = m.Path("big");
        const Stopped r = RunAndSignal({"compress", folder, m.Path("later-1"), m.Path("later-2")}, signal, [&] {
            char value[64];
            return ::getxattr(folder.c_str(), "btrfs.compression", value, sizeof value) > 0;
        });
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("densora-cli: stopped on request at " + m.Path("big") +
                             ": 2 named paths not tried; what was switched in it stays switched, the rest is as it "
                             "was\n"),
                  std::string::npos)
            << r.err;
        // The folder it stopped in is still reported with its figures now.
        EXPECT_EQ(r.out.rfind(m.Path("big") + "    Size: ", 0), 0u) << r.out;
        m.Sync();
        EXPECT_EQ(RecordTree(m.Root()), before);
        EXPECT_FALSE(HasEncodedExtent(m.Path("later-1")));
        EXPECT_FALSE(HasEncodedExtent(m.Path("later-2")));
        int encoded = 0;
        for (int i = 0; i < 600; ++i)
            encoded += HasEncodedExtent(m.Path("big/" + std::to_string(i))) ? 1 : 0;
        EXPECT_LT(encoded, 600);
    }
}
