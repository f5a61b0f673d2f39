// The ntfs-3g rewrite: what it passes over, and that it never loses what
// another program wrote, never widens or narrows who may read a file, and
// leaves no staging folder behind.
#include "platform/Compression.h"
#include "compress/CompressJob.h"
#include "platform/NtfsRewrite.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"
#include "support/LoopMount.h"
#include "support/UserSwitch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace densora::platform;
using densora::test::LoopFs;
using densora::test::LoopMount;
using densora::test::RunProgram;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out) << path;
}

// Text that compresses well, large enough that the rewrite writes many units.
std::string Original()
{
    std::string text;
    for (int i = 0; text.size() < (256 << 10); ++i)
        text += "line " + std::to_string(i) + " of the original contents\n";
    return text;
}

// Staging folders anywhere below path.
std::vector<std::string> StagingFoldersBelow(const std::string& path)
{
    std::vector<std::string> found;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const std::string full = path + "/" + n;
        if (n.rfind(".densora-rewrite-", 0) == 0)
            found.push_back(full);
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const auto& f : StagingFoldersBelow(full))
                found.push_back(f);
    }
    ::closedir(dir);
    return found;
}

bool NtfsCompressed(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto attrib = fd ? ReadNtfsAttrib(fd.get()) : std::nullopt;
    return attrib && (*attrib & kNtfsCompressed);
}

// Mounts the test volume's image again with other ntfs-3g options.
bool Remount(LoopMount& m, const std::string& options)
{
    m.Sync();
    if (::umount2(m.Root().c_str(), 0) != 0)
        return false;
    std::vector<std::string> argv{"ntfs-3g"};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(m.Image());
    argv.push_back(m.Root());
    return RunProgram(argv) == 0;
}

// A second program that does its part of a race at the seam, in a process of
// its own, and may come back for a late step (a write through what it kept)
// once the rewrite is over.
class Racer final {
public:
    using Step = std::function<void()>;

    // Runs first in the child and reports back; late runs when Finish asks.
    void Start(Step first, Step late)
    {
        if (::pipe(go_) != 0 || ::pipe(done_) != 0 || (pid_ = ::fork()) < 0)
            return;
        if (pid_ == 0) {
            // Another program holds none of the rewrite's own descriptors.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != go_[0] && fd != done_[1])
                    ::close(fd);
            first();
            char c = 'x';
            if (::write(done_[1], &c, 1) != 1 || ::read(go_[0], &c, 1) != 1)
                ::_exit(2);
            if (late)
                late();
            ::_exit(0);
        }
        char c = 0;
        ok_ = ::read(done_[0], &c, 1) == 1;
    }

    void Finish()
    {
        if (pid_ <= 0)
            return;
        const char c = 'g';
        ok_ = ::write(go_[1], &c, 1) == 1 && ok_;
        int status = 0;
        ok_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok_;
        for (int fd : {go_[0], go_[1], done_[0], done_[1]})
            ::close(fd);
        pid_ = -1;
    }

    ~Racer() { Finish(); }
    // False when the racing process could not be started or failed its part.
    [[nodiscard]] bool Ok() const noexcept { return ok_; }

private:
    bool ok_ = true;
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
};

const std::string kAppended = "a line appended by another program\n";
const std::string kMapped = "WRITTEN THROUGH A SHARED MAPPING";

struct RaceCase {
    const char* name;
    // The second program's part, at the seam; and its late part.
    std::function<void(const std::string& file, Racer&)> race;
    CompressionStatus status;
    // What the name holds afterwards ("" with exists false: nothing).
    std::function<std::string(const std::string& original)> after;
    bool exists = true;
    // Raced at the last moment, after the checks and just before the rename.
    bool atRename = false;
    // Where the rewrite holds no lease and so cannot make an opener wait:
    // the status then, when it differs.
    std::optional<CompressionStatus> withoutLease = std::nullopt;
};

const std::vector<RaceCase>& RaceCases()
{
    static const std::vector<RaceCase> cases = {
        {"no race", [](const std::string&, Racer&) {}, CompressionStatus::Done, [](const std::string& o) { return o; }},
        {"replaced by rename",
         [](const std::string& f, Racer& r) {
             r.Start(
                 [f] {
                     const int fd = ::open((f + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                     const std::string text = "the new version\n";
                     if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                         ::close(fd) != 0 || ::rename((f + ".new").c_str(), f.c_str()) != 0)
                         ::_exit(3);
                 },
                 {});
         },
         CompressionStatus::Changed, [](const std::string&) { return std::string("the new version\n"); }},
        {"deleted",
         [](const std::string& f, Racer& r) {
             r.Start(
                 [f] {
                     if (::unlink(f.c_str()) != 0)
                         ::_exit(3);
                 },
                 {});
         },
         CompressionStatus::Changed, [](const std::string&) { return std::string(); }, false},
        {"late append through a descriptor opened during the copy",
         [](const std::string& f, Racer& r) {
             static int fd = -1; // the child's own copy of it
             r.Start(
                 [f] {
                     // Where the rewrite holds a lease the open has to wait:
                     // asking is enough to be seen, the descriptor comes later.
                     fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
                     if (fd < 0 && errno != EWOULDBLOCK)
                         ::_exit(3);
                 },
                 [f] {
                     if (fd < 0)
                         fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                     if (fd < 0 ||
                         ::write(fd, kAppended.data(), kAppended.size()) != static_cast<ssize_t>(kAppended.size()) ||
                         ::close(fd) != 0)
                         ::_exit(4);
                 });
         },
         CompressionStatus::InUse, [](const std::string& o) { return o + kAppended; }},
        {"shared writable mapping with no descriptor open",
         [](const std::string& f, Racer& r) {
             static char* map = nullptr;
             static const auto mapIt = [](int fd) {
                 void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                 if (p == MAP_FAILED || ::close(fd) != 0)
                     ::_exit(3);
                 map = static_cast<char*>(p);
             };
             r.Start(
                 [f] {
                     const int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                     if (fd >= 0)
                         mapIt(fd);
                     else if (errno != EWOULDBLOCK)
                         ::_exit(3);
                 },
                 [f] {
                     if (!map)
                         mapIt(::open(f.c_str(), O_RDWR | O_CLOEXEC));
                     std::memcpy(map, kMapped.data(), kMapped.size());
                     if (::msync(map, 4096, MS_SYNC) != 0 || ::munmap(map, 4096) != 0)
                         ::_exit(4);
                 });
         },
         CompressionStatus::InUse, [](const std::string& o) { return kMapped + o.substr(kMapped.size()); }},
        {"replaced between the last check and the rename",
         [](const std::string& f, Racer& r) {
             r.Start(
                 [f] {
                     const int fd = ::open((f + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                     const std::string text = "the new version\n";
                     if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                         ::close(fd) != 0 || ::rename((f + ".new").c_str(), f.c_str()) != 0)
                         ::_exit(3);
                 },
                 {});
         },
         CompressionStatus::Changed, [](const std::string&) { return std::string("the new version\n"); }, true, true},
        {"deleted between the last check and the rename",
         [](const std::string& f, Racer& r) {
             r.Start(
                 [f] {
                     if (::unlink(f.c_str()) != 0)
                         ::_exit(3);
                 },
                 {});
         },
         CompressionStatus::Changed, [](const std::string&) { return std::string(); }, false, true},
        {"append between the last check and the rename",
         [](const std::string& f, Racer& r) {
             static bool wrote = false;
             r.Start(
                 [f] {
                     // With the lease the open waits (and is seen); without
                     // one it gets in and writes at once.
                     const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
                     if (fd < 0 && errno != EWOULDBLOCK)
                         ::_exit(3);
                     if (fd >= 0 &&
                         (::write(fd, kAppended.data(), kAppended.size()) != static_cast<ssize_t>(kAppended.size()) ||
                          ::close(fd) != 0))
                         ::_exit(4);
                     wrote = fd >= 0;
                 },
                 [f] {
                     if (wrote)
                         return;
                     const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                     if (fd < 0 ||
                         ::write(fd, kAppended.data(), kAppended.size()) != static_cast<ssize_t>(kAppended.size()) ||
                         ::close(fd) != 0)
                         ::_exit(4);
                 });
         },
         CompressionStatus::InUse, [](const std::string& o) { return o + kAppended; }, true, true,
         CompressionStatus::Changed},
        {"descriptor opened between the last check and the rename, written after",
         [](const std::string& f, Racer& r) {
             static int fd = -1;
             r.Start(
                 [f] {
                     fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
                     if (fd < 0 && errno != EWOULDBLOCK)
                         ::_exit(3);
                 },
                 [f] {
                     if (fd < 0)
                         fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                     if (fd < 0 ||
                         ::write(fd, kAppended.data(), kAppended.size()) != static_cast<ssize_t>(kAppended.size()) ||
                         ::close(fd) != 0)
                         ::_exit(4);
                 });
         },
         CompressionStatus::InUse, [](const std::string& o) { return o + kAppended; }, true, true},
    };
    return cases;
}

// One case raced in the folder dir; what went wrong, "" when nothing did.
// Plain text rather than test failures, so that it can run in a child that
// has become another user.
// Two names exchanged the way a file system with RENAME_EXCHANGE would,
// for a run that plays one (not at once, but nothing else runs meanwhile).
int PlayedExchange(int fromDir, const char* from, int toDir, const char* to)
{
    struct stat st {};
    if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || ::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (::renameat(fromDir, from, fromDir, "exchanging") != 0 || ::renameat(toDir, to, fromDir, from) != 0 ||
        ::renameat(fromDir, "exchanging", toDir, to) != 0)
        return -1;
    return 0;
}

std::string RaceOnce(const RaceCase& c, const std::string& dir, bool lease, bool exchange = false)
{
    std::ostringstream wrong;
    const std::string original = Original();
    const std::string file = dir + "/f";
    WriteFile(file, original);
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return "the folder cannot be opened";
    Racer racer;
    int seamCalls = 0;
    CompressionOptions options;
    int exchanges = 0;
    if (exchange)
        options.ntfsExchange = [&](int fromDir, const char* from, int toDir, const char* to) {
            ++exchanges;
            return PlayedExchange(fromDir, from, toDir, to);
        };
    auto& seam = c.atRename ? options.beforeNtfsRename : options.afterNtfsCopy;
    seam = [&](int, const char* name) {
        ++seamCalls;
        if (std::strcmp(name, "f") != 0)
            wrong << "the seam was called for " << name << "; ";
        // The copy exists now, in a staging folder of its own beside the file.
        if (StagingFoldersBelow(dir).size() != 1)
            wrong << "no staging folder at the seam; ";
        c.race(file, racer);
    };
    const CompressionStatus status = SetEntryCompressionAt(dirFd.get(), "f", options);
    racer.Finish();
    const CompressionStatus expected = !lease && c.withoutLease ? *c.withoutLease : c.status;
    if (!racer.Ok())
        wrong << "the racing process failed its part; ";
    if (seamCalls != 1)
        wrong << "the seam was called " << seamCalls << " times; ";
    if (exchange && expected == CompressionStatus::Done && exchanges != 1)
        wrong << "the copy was put in place without the exchange; ";
    if (status != expected)
        wrong << "refused as \"" << CompressionStatusReason(status) << "\", not \"" << CompressionStatusReason(expected)
              << "\"; ";
    if (Exists(file) != c.exists)
        wrong << (c.exists ? "the file is gone; " : "the deleted file is back; ");
    if (c.exists && ReadAll(file) != c.after(original))
        wrong << "the file does not hold what the other program left; ";
    if (NtfsCompressed(file) != (expected == CompressionStatus::Done))
        wrong << "compressed is " << NtfsCompressed(file) << "; ";
    // Nothing else beside the file, no staging folder above all.
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return wrong.str() + "the folder cannot be listed";
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(listing);
    if (names != (c.exists ? std::vector<std::string>{"f"} : std::vector<std::string>{}))
        for (const auto& n : names)
            if (n != "f")
                wrong << "left beside it: " << n << "; ";
    return wrong.str();
}

void RunRaces(const std::string& mountOptions, bool exchange = false)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 64, mountOptions);
    int i = 0;
    for (const RaceCase& c : RaceCases()) {
        const std::string dir = m.Path("case" + std::to_string(i++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(RaceOnce(c, dir, true, exchange), "") << c.name;
    }
}

TEST(NtfsRewriteRace, DefaultMount)
{
    RunRaces("");
}
TEST(NtfsRewriteRace, PermissionsMount)
{
    RunRaces("permissions");
}
TEST(NtfsRewriteRace, AclMount)
{
    RunRaces("acl");
}
TEST(NtfsRewriteRace, WindowsStreamsMount)
{
    RunRaces("streams_interface=windows");
}
// Where names can be exchanged, the copy goes in place that way and whatever
// the exchange brings out that is not the original goes straight back.
TEST(NtfsRewriteRace, WithAnExchangeOfNames)
{
    RunRaces("", true);
}

// An ordinary user who does not own the file gets no lease: the look through
// /proc (descriptors and mappings) must see the other program instead.
TEST(NtfsRewriteRace, WithoutALease)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g);
    // The folders above the mount point, open to the user.
    ASSERT_EQ(::chmod(m.Root().substr(0, m.Root().rfind('/')).c_str(), 0755), 0);
    int i = 0;
    for (const RaceCase& c : RaceCases()) {
        const std::string dir = m.Path("case" + std::to_string(i++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const int status = densora::test::AsNobody(false, [&] {
            // A process that changed its user is not dumpable, and so its
            // /proc entries are closed even to that user; a program started
            // as the user is, as the other program is here.
            ::prctl(PR_SET_DUMPABLE, 1);
            const std::string wrong = RaceOnce(c, dir, false);
            return ::write(report[1], wrong.data(), wrong.size()) == static_cast<ssize_t>(wrong.size()) &&
                   wrong.empty();
        });
        ::close(report[1]);
        std::string wrong(4096, '\0');
        const ssize_t n = ::read(report[0], wrong.data(), wrong.size());
        wrong.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ::close(report[0]);
        EXPECT_EQ(status, 0) << c.name << ": " << wrong;
    }
}

TEST(NtfsRewrite, ChangedHasItsOwnReason)
{
    EXPECT_STREQ(CompressionStatusReason(CompressionStatus::Changed), "changed while being compressed");
}

TEST(NtfsRewrite, StagingFolderNames)
{
    const struct {
        const char* name;
        bool staging;
    } cases[] = {
        {".densora-rewrite-0a1b2c3d-1234-5678-deadbeef", true},
        {".densora-rewrite-1234-deadbeef", true}, // the shape older versions left
        {".densora-rewrite-", false},
        {".densora-rewrite-notes", false},
        {".densora-rewrite-1234-5678", false},
        {".densora-rewrite-1234-deadbeef-", false},
        {".densora-rewrite-0a1b2c3d-1234-5678-deadbeef.bak", false},
        {".densora-rewrite-12 34-deadbeef", false},
        {"densora-rewrite-1234-deadbeef", false},
        {".densora-rewrite", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsStagingFolderName(c.name), c.staging) << (c.name ? c.name : "(null)");
}

// The marks of a process that has ended: its boot, id and start time.
std::string DeadProcessMarks()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    std::string stat = ReadAll("/proc/" + std::to_string(child) + "/stat");
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::size_t close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    std::string boot;
    for (char c : ReadAll("/proc/sys/kernel/random/boot_id"))
        if (boot.size() < 8 && c != '-')
            boot += c;
    return boot + "-" + std::to_string(child) + "-" + field;
}

std::string OwnMarks()
{
    const std::string stat = ReadAll("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    std::string boot;
    for (char c : ReadAll("/proc/sys/kernel/random/boot_id"))
        if (boot.size() < 8 && c != '-')
            boot += c;
    return boot + "-" + std::to_string(::getpid()) + "-" + field;
}

TEST(NtfsRewrite, StaleStagingFoldersAreRemovedAndLiveOnesKept)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g);
    const std::string dead = ".densora-rewrite-" + DeadProcessMarks() + "-0000abcd";
    const std::string live = ".densora-rewrite-" + OwnMarks() + "-0000abcd";
    // An older version's folder: its process id is one that cannot run.
    const std::string old = ".densora-rewrite-999999999-0badf00d";
    ASSERT_TRUE(IsStagingFolderName(dead.c_str())) << dead;
    ASSERT_TRUE(IsStagingFolderName(live.c_str())) << live;
    const std::string tree = m.Path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    WriteFile(tree + "/file", Original());
    for (const std::string& n : {dead, live, old}) {
        ASSERT_EQ(::mkdir((tree + "/" + n).c_str(), 0700), 0);
        WriteFile(tree + "/" + n + "/data", std::string(10000, 'x'));
    }
    // A rewrite killed just before its copy took the original's place holds
    // a second name for the original.
    ASSERT_EQ(::link((tree + "/file").c_str(), (tree + "/" + dead + "/kept").c_str()), 0);
    // Nested the way earlier runs that walked into them left them.
    ASSERT_EQ(::mkdir((tree + "/" + old + "/" + dead).c_str(), 0700), 0);
    WriteFile(tree + "/" + old + "/" + dead + "/data", std::string(5000, 'y'));

    // The compress job, as the command line and the window run it.
    densora::compress::JobOptions options;
    options.measureAfter = false;
    densora::compress::CompressJob job({tree}, options);
    const CompressionResult result = job.Run().result;
    EXPECT_TRUE(result.Ok()) << (result.refusals.empty() ? ""
                                                         : result.refusals[0].path + ": " + result.refusals[0].reason);
    EXPECT_FALSE(Exists(tree + "/" + dead));
    EXPECT_FALSE(Exists(tree + "/" + old));
    EXPECT_TRUE(Exists(tree + "/" + live + "/data")) << "the folder of a rewrite still running was touched";
    EXPECT_EQ(result.notes,
              std::vector<std::string>{"removed 2 folders left by an interrupted ntfs-3g rewrite (25000 bytes)"});
    // The walk went into none of them: only the file and the two folders were switched.
    EXPECT_EQ(result.switched, 2);
    EXPECT_TRUE(NtfsCompressed(tree + "/file"));
    EXPECT_FALSE(NtfsCompressed(tree + "/" + live + "/data"));
}

// Streams under every interface ntfs-3g offers: the file is refused and
// keeps them.
TEST(NtfsRewrite, StreamsAreFoundUnderEveryInterface)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g);
    const std::string withStream = m.Path("with-stream");
    const std::string plain = m.Path("plain");
    WriteFile(withStream, Original());
    WriteFile(plain, Original());
    ASSERT_EQ(::setxattr(withStream.c_str(), "user.note", "kept", 4, 0), 0);
    // So many streams that they spill into further records, which the file's
    // own record then lists.
    const std::string many = m.Path("many-streams");
    WriteFile(many, Original());
    for (int i = 0; i < 40; ++i) {
        const std::string stream = "user." + std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i);
        const std::string value(1000, 'v');
        ASSERT_EQ(::setxattr(many.c_str(), stream.c_str(), value.data(), value.size(), 0), 0) << i;
    }
    const struct {
        const char* options;
        CompressionStatus withStream;
        CompressionStatus plain;
    } cases[] = {
        {"", CompressionStatus::Streams, CompressionStatus::Done},
        {"streams_interface=windows", CompressionStatus::Streams, CompressionStatus::Done},
        {"streams_interface=windows,permissions", CompressionStatus::Streams, CompressionStatus::Done},
        {"streams_interface=xattr", CompressionStatus::Streams, CompressionStatus::Done},
        // Streams are not shown at all: the volume under the mount tells.
        {"streams_interface=none", CompressionStatus::Streams, CompressionStatus::Done},
    };
    bool compress = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(Remount(m, c.options));
        CompressionOptions options;
        options.decompress = !compress;
        // Never compressed, so always something to do.
        EXPECT_EQ(SetEntryCompression(withStream, false), c.withStream);
        EXPECT_EQ(SetEntryCompression(many, false), c.withStream);
        const CompressionStatus status = SetEntryCompression(plain, options);
        EXPECT_EQ(status, c.plain) << CompressionStatusReason(status);
        if (status == CompressionStatus::Done)
            compress = !compress;
        EXPECT_EQ(ReadAll(withStream), Original());
        EXPECT_EQ(ReadAll(plain), Original());
    }
    // A user who may not read the volume itself cannot tell on such a mount:
    // nothing is rewritten.
    ASSERT_EQ(::chmod(m.Root().substr(0, m.Root().rfind('/')).c_str(), 0755), 0);
    ASSERT_TRUE(Remount(m, "streams_interface=none"));
    const bool plainCompressed = NtfsCompressed(plain);
    EXPECT_EQ(densora::test::AsNobody(false,
                                      [&] {
                                          return SetEntryCompression(plain, plainCompressed) ==
                                                     CompressionStatus::StreamsHidden &&
                                                 SetEntryCompression(withStream, false) ==
                                                     CompressionStatus::StreamsHidden;
                                      }),
              0);
    EXPECT_EQ(NtfsCompressed(plain), plainCompressed);
    ASSERT_TRUE(Remount(m, "streams_interface=windows"));
    EXPECT_EQ(ReadAll(withStream + ":note"), "kept");
    // A stream made through the windows interface is found as well.
    WriteFile(plain + ":other", "stream data");
    CompressionOptions options;
    options.decompress = !compress;
    EXPECT_EQ(SetEntryCompression(plain, options), CompressionStatus::Streams);
    EXPECT_EQ(ReadAll(plain + ":other"), "stream data");
    EXPECT_EQ(StagingFoldersBelow(m.Root()), std::vector<std::string>{});
}

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

std::string PosixAcl(const std::vector<AclEntry>& entries)
{
    std::string value(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    for (const AclEntry& e : entries)
        value.append(reinterpret_cast<const char*>(&e), sizeof e);
    return value;
}

std::string Xattr(const std::string& path, const char* name)
{
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size <= 0)
        return {};
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return value;
}

// Who may read a file stays exactly as it was through a rewrite on any mount,
// as the volume shows it when mounted with permissions or an ACL later.
TEST(NtfsRewrite, OwnerModeAndAclComeThroughExactly)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 64, "acl");
    constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
    constexpr std::uint32_t kNone = 0xffffffff;
    // user::rw-, user:65534:r--, group::---, mask::r--, other::---
    const std::string acl = PosixAcl(
        {{kUserObj, 6, kNone}, {kUser, 4, 65534}, {kGroupObj, 0, kNone}, {kMask, 4, kNone}, {kOther, 0, kNone}});
    const std::string owned = m.Path("owned");
    const std::string named = m.Path("named");
    WriteFile(owned, Original());
    WriteFile(named, Original());
    ASSERT_EQ(::chown(owned.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(owned.c_str(), 0600), 0);
    ASSERT_EQ(::setxattr(named.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(Xattr(named, "system.posix_acl_access"), acl);
    const std::string ownedSecurity = Xattr(owned, "system.ntfs_acl");
    const std::string namedSecurity = Xattr(named, "system.ntfs_acl");
    ASSERT_FALSE(ownedSecurity.empty());

    // Compressed on one mount, decompressed on the next, compressed again:
    // each time the descriptor must come through.
    const char* mounts[] = {"", "permissions", "acl"};
    bool compress = true;
    for (const char* options : mounts) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(Remount(m, options));
        CompressionOptions switching;
        switching.decompress = !compress;
        for (const std::string& f : {owned, named}) {
            const CompressionStatus status = SetEntryCompression(f, switching);
            EXPECT_EQ(status, CompressionStatus::Done) << f << ": " << CompressionStatusReason(status);
            EXPECT_EQ(NtfsCompressed(f), compress) << f;
        }
        compress = !compress;
        EXPECT_EQ(Xattr(owned, "system.ntfs_acl"), ownedSecurity);
        EXPECT_EQ(Xattr(named, "system.ntfs_acl"), namedSecurity);
    }
    ASSERT_TRUE(Remount(m, "permissions"));
    struct stat st {};
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    ASSERT_TRUE(Remount(m, "acl"));
    EXPECT_EQ(Xattr(named, "system.posix_acl_access"), acl);
    EXPECT_EQ(ReadAll(owned), Original());
    EXPECT_EQ(ReadAll(named), Original());
    EXPECT_EQ(StagingFoldersBelow(m.Root()), std::vector<std::string>{});
}

} // namespace

namespace {

// A file another user owns and lets everyone write, rewritten by one of
// those writers: the copy is theirs at first, and still it ends up with the
// owner, group, mode and times it had.
TEST(NtfsRewrite, AFileSharedForWritingKeepsItsOwner)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 64, "permissions");
    ASSERT_EQ(::chmod(m.Root().substr(0, m.Root().rfind('/')).c_str(), 0755), 0);
    const std::string dir = m.Path("shared");
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string file = dir + "/theirs";
    WriteFile(file, Original());
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const std::string security = Xattr(file, "system.ntfs_acl");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const int status = densora::test::AsNobody(false, [&] {
        const CompressionStatus s = SetEntryCompression(file, false);
        const std::string reason = CompressionStatusReason(s);
        return ::write(report[1], reason.data(), reason.size()) == static_cast<ssize_t>(reason.size()) &&
               s == CompressionStatus::Done;
    });
    ::close(report[1]);
    std::string reason(512, '\0');
    const ssize_t n = ::read(report[0], reason.data(), reason.size());
    reason.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(report[0]);
    EXPECT_EQ(status, 0) << reason;
    EXPECT_TRUE(NtfsCompressed(file));
    EXPECT_EQ(ReadAll(file), Original());
    EXPECT_EQ(Xattr(file, "system.ntfs_acl"), security);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 1234u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(StagingFoldersBelow(dir), std::vector<std::string>{});
}

} // namespace

namespace {

std::uint64_t FreeBytes(const std::string& path)
{
    struct statvfs sv {};
    return ::statvfs(path.c_str(), &sv) == 0 ? static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize : 0;
}

// The copy runs out of room part way: the original stays whole and where it
// was, the staging folder goes, and the reason is the room it needed.
TEST(NtfsRewrite, AVolumeTooFullForTheCopyLeavesTheOriginalAndSaysWhy)
{
    MOUNT_OR_SKIP(m, LoopFs::Ntfs3g, 48);
    // Stored compressed (a compressed folder), so that it takes little room
    // now and far more written plain.
    const std::string packed = m.Path("packed");
    ASSERT_EQ(::mkdir(packed.c_str(), 0755), 0);
    ASSERT_EQ(SetEntryCompression(packed, false), CompressionStatus::Done);
    const std::string big = packed + "/big";
    std::string text;
    while (text.size() < (24u << 20))
        text += Original();
    text.resize(24u << 20);
    WriteFile(big, text);
    ASSERT_TRUE(NtfsCompressed(big));
    // Data that does not compress: the rest of the volume filled with it to
    // a few MiB, and a plain file of it larger than that, to be compressed.
    std::string noise(1u << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string plain = m.Path("plain");
    WriteFile(plain, noise + noise + noise + noise + noise + noise);
    for (int i = 0; FreeBytes(m.Root()) > (3u << 20) && i < 64; ++i) {
        std::ofstream out(m.Path("fill" + std::to_string(i)), std::ios::binary);
        for (int k = 0; k < 2 && FreeBytes(m.Root()) > (3u << 20); ++k)
            out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    m.Sync();
    ASSERT_LT(FreeBytes(m.Root()), 4u << 20);

    const struct {
        std::string path;
        bool decompress;
        CompressionStatus status;
    } cases[] = {
        {big, true, CompressionStatus::NoSpace},
        {plain, false, CompressionStatus::VolumeFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string before = ReadAll(c.path);
        const bool compressed = NtfsCompressed(c.path);
        const CompressionStatus status = SetEntryCompression(c.path, c.decompress);
        EXPECT_EQ(status, c.status) << CompressionStatusReason(status);
        EXPECT_TRUE(ReadAll(c.path) == before) << "the original changed";
        EXPECT_EQ(NtfsCompressed(c.path), compressed);
    }
    EXPECT_EQ(StagingFoldersBelow(m.Root()), std::vector<std::string>{});
}

} // namespace
