#include "support/LoopMount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace densora::test {

namespace {

// A line holds an optional nodev, a tab and the name. Only the part after the last tab counts,
// compared in full, so ext does not match ext4.
bool KernelKnows(const std::string& fsName)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == fsName)
            return true;
    }
    return false;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.size() > 400)
        text = text.substr(text.size() - 400);
    return text;
}

} // namespace

// PATH comes first, so its programs win over those in the system folders. Empty entries are
// skipped, including the one an unset PATH leaves before the first colon.
std::string FindProgram(const std::string& name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty())
            continue;
        const std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

int RunProgram(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return -1;
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        if (output)
            *output = argv[0] + ": not found";
        return -1;
    }
    // Output goes to a file rather than a pipe: the child can write a lot without blocking while
    // this process waits, and reading stops at the end of the file even if a background process
    // still holds the descriptor.
    char outName[] = "/tmp/densora-run-XXXXXX";
    const int outFd = ::mkstemp(outName);
    if (outFd < 0)
        return -1;
    ::unlink(outName);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If waitpid fails for good this stays -1, which WIFEXITED does not take for a normal exit.
    // The result is then -1, as for a program killed by a signal.
    int status = -1;
    if (rc == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The child wrote through duplicates that share this descriptor's offset, so reading must
    // first go back to the start.
    if (output) {
        output->clear();
        char buffer[4096];
        ssize_t n;
        ::lseek(outFd, 0, SEEK_SET);
        while ((n = ::read(outFd, buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(outFd);
    if (rc != 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopMount::LoopMount(LoopFs fs, std::uint64_t sizeMiB, const std::string& mountOptions)
{
    Mount(fs, sizeMiB, mountOptions);
    if (!mounted_)
        Unmount();
}

LoopMount::~LoopMount()
{
    Unmount();
}

void LoopMount::Mount(LoopFs fs, std::uint64_t sizeMiB, const std::string& mountOptions)
{
    if (::geteuid() != 0) {
        skipReason_ = "needs root to mount a file system image";
        return;
    }
    const char* kernelName = fs == LoopFs::Btrfs    ? "btrfs"
                             : fs == LoopFs::Ntfs3g ? "fuseblk"
                             : fs == LoopFs::Ext4   ? "ext4"
                                                    : "tmpfs";
    if (fs == LoopFs::Ntfs3g && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        skipReason_ = "no /dev/fuse for ntfs-3g";
        return;
    }
    if (fs != LoopFs::Ntfs3g && !KernelKnows(kernelName) && fs != LoopFs::Btrfs) {
        skipReason_ = std::string("kernel lacks ") + kernelName;
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/densora-fs-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        skipReason_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    mountPoint_ = dir_ + "/mnt";
    if (::mkdir(mountPoint_.c_str(), 0755) != 0) {
        skipReason_ = std::string("cannot make the mount point: ") + std::strerror(errno);
        return;
    }

    std::string out;
    if (fs == LoopFs::Tmpfs) {
        if (RunProgram({"mount", "-t", "tmpfs", "-o", mountOptions.empty() ? "size=64m" : mountOptions, "densora-tmpfs",
                        mountPoint_},
                       &out) != 0) {
            skipReason_ = "cannot mount tmpfs: " + Trimmed(out);
            return;
        }
        mounted_ = true;
        return;
    }

    if (sizeMiB == 0)
        sizeMiB = fs == LoopFs::Btrfs ? 128 : fs == LoopFs::Ntfs3g ? 64 : 32;
    image_ = dir_ + "/image";
    {
        const int fd = ::open(image_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizeMiB) << 20) != 0) {
            skipReason_ = std::string("cannot make the image file: ") + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);
    }

    std::vector<std::string> mkfs;
    switch (fs) {
    case LoopFs::Btrfs:
        mkfs = {"mkfs.btrfs", "-q", "-f", image_};
        break;
    case LoopFs::Ntfs3g:
        mkfs = {"mkntfs", "-q", "-F", "-f", image_};
        break;
    case LoopFs::Ext4:
        mkfs = {"mkfs.ext4", "-q", "-F", image_};
        break;
    case LoopFs::Tmpfs:
        break;
    }
    if (FindProgram(mkfs[0]).empty()) {
        skipReason_ = mkfs[0] + " is not installed";
        return;
    }
    if (RunProgram(mkfs, &out) != 0) {
        skipReason_ = mkfs[0] + " failed: " + Trimmed(out);
        return;
    }

    std::vector<std::string> mount;
    if (fs == LoopFs::Ntfs3g) {
        if (FindProgram("ntfs-3g").empty()) {
            skipReason_ = "ntfs-3g is not installed";
            return;
        }
        mount = {"ntfs-3g", image_, mountPoint_};
        if (!mountOptions.empty())
            mount.insert(mount.begin() + 1, {"-o", mountOptions});
    } else {
        if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
            skipReason_ = "no loop devices (/dev/loop-control)";
            return;
        }
        mount = {"mount", "-o", mountOptions.empty() ? std::string("loop") : "loop," + mountOptions, image_,
                 mountPoint_};
    }
    if (RunProgram(mount, &out) != 0) {
        skipReason_ = std::string("cannot mount the ") + kernelName + " image: " + Trimmed(out);
        return;
    }
    mounted_ = true;
}

void LoopMount::Sync() const
{
    const int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

bool LoopMount::SetReadOnly(bool readOnly)
{
    if (!mounted_)
        return false;
    const unsigned long flags =
        static_cast<unsigned long>(MS_REMOUNT) | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
    return ::mount(nullptr, mountPoint_.c_str(), nullptr, flags, nullptr) == 0;
}

void LoopMount::Unmount() noexcept
{
    if (mounted_) {
        // A test's own descriptors may still be closing; wait a little, then
        // detach lazily so the image can go in any case.
        bool gone = false;
        for (int attempt = 0; attempt < 50 && !gone; ++attempt) {
            // EINVAL means the folder is no longer a mount point, so nothing is left to unmount.
            // The 50 tries, 100 ms apart, add up to about 5 seconds.
            gone = ::umount2(mountPoint_.c_str(), 0) == 0 || errno == EINVAL;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!gone)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    // rmdir removes only empty folders, hence the order: the image and the mount point go before
    // the folder that holds them.
    if (!image_.empty())
        ::unlink(image_.c_str());
    if (!mountPoint_.empty())
        ::rmdir(mountPoint_.c_str());
    if (!dir_.empty())
        ::rmdir(dir_.c_str());
}

std::string CapableHelperCopy(LoopMount& m, const std::string& built)
{
    const std::string copy = m.Path("helper");
    if (RunProgram({"cp", built, copy}) != 0 || RunProgram({"setcap", "cap_sys_admin+ep", copy}) != 0)
        return {};
    return ::chmod(copy.c_str(), 0755) == 0 && ::chmod(m.Root().c_str(), 0755) == 0 &&
                   ::chmod((m.Root() + "/..").c_str(), 0755) == 0
               ? copy
               : std::string();
}

} // namespace densora::test
