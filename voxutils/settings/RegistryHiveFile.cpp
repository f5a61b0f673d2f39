#include "voxutils/settings/RegistryHiveFile.h"

#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace densora::voxutils::registry {

namespace {

std::function<void()>& BeforeRenameHook()
{
    static std::function<void()> hook;
    return hook;
}

[[noreturn]] void ThrowErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

using densora::platform::UniqueFd;

std::string DirName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p; new folders are private to the user.
void MakeDirs(const std::string& dir)
{
    if (dir.empty() || dir == "/" || dir == ".")
        return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            ThrowErrno(dir);
        }
        return;
    }
    MakeDirs(DirName(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowErrno("cannot create " + dir);
}

void WriteAll(int fd, const std::string& text, const std::string& what)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno("cannot write " + what);
        }
        done += static_cast<std::size_t>(n);
    }
}

// An exclusive advisory lock on <hive>.lock for the whole read-modify-write.
// The lock file is ours alone: a symbolic link put in its place must not make
// us create or open a file elsewhere, and a device, pipe or someone else's
// file is no lock we can trust.
// The file lives only while someone holds it, so none stays behind after the
// programs end. Removing a lock file is safe only for its holder, and only
// with a second look after locking: the holder removes the name while it
// still holds the lock; whoever had opened that file meanwhile and then gets
// the lock finds the name gone (or naming a newer file) and starts over with
// the file now there. So at any time at most one process holds the lock on
// the file that the name leads to, and that is the only lock that counts.
class HiveLock final {
public:
    explicit HiveLock(const std::string& hivePath) : path_(hivePath + ".lock")
    {
        for (;;) {
            UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
            if (fd.get() < 0 && errno == ELOOP)
                ThrowErrno("refusing " + path_ + ": a symbolic link");
            if (fd.get() < 0)
                ThrowErrno("cannot open " + path_);
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                ThrowErrno("cannot open " + path_);
            if (!S_ISREG(st.st_mode))
                throw std::system_error(EINVAL, std::generic_category(), "refusing " + path_ + ": not a regular file");
            if (st.st_uid != ::geteuid())
                throw std::system_error(EPERM, std::generic_category(),
                                        "refusing " + path_ + ": owned by another user");
            while (::flock(fd.get(), LOCK_EX) != 0) {
                if (errno != EINTR)
                    ThrowErrno("cannot lock " + path_);
            }
            struct stat now {};
            if (::lstat(path_.c_str(), &now) == 0) {
                if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
                    fd_ = std::move(fd);
                    return;
                }
            } else if (errno != ENOENT) {
                ThrowErrno("cannot look at " + path_);
            }
            // The holder before us removed the file we locked: try the name again.
        }
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    // Removes the name while the lock is still held; closing the descriptor
    // then drops it.
    ~HiveLock()
    {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "Densora: cannot remove %s (harmless: the next change removes it): %s\n",
                         path_.c_str(), std::strerror(errno));
    }

private:
    std::string path_;
    UniqueFd fd_;
};

std::string TimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Renames without replacing anything that is already there.
bool RenameAside(const std::string& from, std::string& to)
{
    const std::string base = from + ".broken-" + TimeStamp();
    for (int n = 0; n < 1000; ++n) {
        to = n == 0 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        // A file system without RENAME_NOREPLACE: look first, then rename.
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0)
            continue;
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    errno = EEXIST;
    return false;
}

void RemoveStaleTemporaries(const std::string& hivePath)
{
    const std::string dir = DirName(hivePath);
    const std::string prefix = BaseName(hivePath) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void ApplyChange(Key& root, const Change& c)
{
    switch (c.What) {
    case Change::CreateKey:
        root.Create(c.Path);
        break;
    case Change::SetValue:
        root.Create(c.Path).SetValue(c.Name, c.Type, c.Data);
        break;
    case Change::DeleteValue:
        if (Key* k = root.Find(c.Path))
            k->DeleteValue(c.Name);
        break;
    case Change::DeleteKey:
        root.Delete(c.Path);
        break;
    }
}

} // namespace

std::string DefaultHivePath()
{
    std::string base = densora::platform::ConfigHome();
    if (base.empty())
        base = "./.config"; // no home to be found: the working folder will do
    return base + "/Densora/registry.reg";
}

HiveFile::HiveFile(std::string path) : path_(std::move(path)) {}

HiveFile::Stamp HiveFile::StampOf(const struct stat& st) noexcept
{
    return Stamp{true,
                 static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino),
                 static_cast<unsigned long long>(st.st_size),
                 static_cast<long long>(st.st_mtim.tv_sec),
                 static_cast<long long>(st.st_mtim.tv_nsec)};
}

void HiveFile::Adopt(Key fresh, Stamp stamp)
{
    root_ = std::move(fresh);
    stamp_ = stamp;
    loaded_ = true;
    for (const Change& c : staged_)
        ApplyChange(root_, c);
}

void HiveFile::SetBeforeRenameHookForTesting(std::function<void()> hook)
{
    BeforeRenameHook() = std::move(hook);
}

bool HiveFile::Load(bool locked, Key& root, Stamp& stamp)
{
    // Not followed, and never waited for: a pipe in its place would hold
    // the open (and the window) for good, a link to a device would be read
    // without end. Anything but a regular file of a sane size is damage.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    std::string damage;
    struct stat st {};
    if (fd.get() < 0) {
        const int err = errno;
        struct stat link {};
        if (err == ENOENT) {
            root = Key();
            stamp = Stamp();
            return true;
        }
        if (err != ELOOP || ::lstat(path_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            errno = err;
            ThrowErrno("cannot open " + path_);
        }
        damage = "a symbolic link, not a file";
    } else {
        if (::fstat(fd.get(), &st) != 0)
            ThrowErrno("cannot read " + path_);
        if (!S_ISREG(st.st_mode))
            damage = "not a regular file";
        else if (st.st_size > static_cast<off_t>(kMaxHiveBytes))
            damage = "larger than " + std::to_string(kMaxHiveBytes >> 20) + " MiB";
        // A regular file ignores O_NONBLOCK; cleared all the same, so that
        // a read is a plain one.
        else if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
            ThrowErrno("cannot read " + path_);
    }
    std::string text;
    if (damage.empty()) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ThrowErrno("cannot read " + path_);
            }
            if (n == 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxHiveBytes) {
                damage = "larger than " + std::to_string(kMaxHiveBytes >> 20) + " MiB"; // it grew while read
                break;
            }
        }
    }
    ParseResult parsed;
    if (damage.empty()) {
        parsed = ParseHive(text);
        if (parsed.Ok) {
            root = std::move(parsed.Root);
            stamp = StampOf(st);
            return true;
        }
        damage = "line " + std::to_string(parsed.ErrorLine) + ": " + parsed.ErrorText;
    }
    fd.reset();
    if (!locked)
        return false;
    std::string aside;
    if (!RenameAside(path_, aside)) {
        const int err = errno;
        std::fprintf(stderr, "Densora: the settings file %s is damaged (%s) and cannot be moved aside: %s\n",
                     path_.c_str(), damage.c_str(), std::strerror(err));
        errno = err;
        ThrowErrno("cannot move the damaged " + path_ + " aside");
    }
    std::fprintf(stderr,
                 "Densora: the settings file %s is damaged (%s); it was moved to %s and the defaults are used.\n",
                 path_.c_str(), damage.c_str(), aside.c_str());
    root = Key();
    stamp = Stamp();
    return true;
}

void HiveFile::Refresh()
{
    struct stat st {};
    Stamp now;
    if (::lstat(path_.c_str(), &st) == 0)
        now = StampOf(st);
    if (loaded_ && now == stamp_)
        return;
    Key fresh;
    Stamp stamp;
    try {
        if (!Load(false, fresh, stamp)) {
            // Damaged: look again under the lock, so that a file another
            // instance has just replaced is not the one moved aside.
            HiveLock lock(path_);
            Load(true, fresh, stamp);
        }
    } catch (const std::system_error& e) {
        // Reading goes on with defaults; a save will report the problem.
        std::fprintf(stderr, "Densora: %s\n", e.what());
        fresh = Key();
        stamp = Stamp();
    }
    Adopt(std::move(fresh), stamp);
}

void HiveFile::Save(const std::vector<Change>& changes)
{
    MakeDirs(DirName(path_));
    HiveLock lock(path_);
    // Whoever held the lock before us has renamed or removed its temporary
    // file, so any left now belongs to a writer that died.
    RemoveStaleTemporaries(path_);

    Key fresh;
    Stamp stamp;
    Load(true, fresh, stamp);
    for (const Change& c : changes)
        ApplyChange(fresh, c);
    const std::string text = SerializeHive(fresh);

    std::string tmp = path_ + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        ThrowErrno("cannot create a temporary file beside " + path_);
    try {
        if (::fchmod(fd.get(), 0600) != 0)
            ThrowErrno("cannot set the mode of " + tmp);
        WriteAll(fd.get(), text, tmp);
        if (::fsync(fd.get()) != 0)
            ThrowErrno("cannot sync " + tmp);
        if (::close(fd.release()) != 0)
            ThrowErrno("cannot write " + tmp);
        if (BeforeRenameHook())
            BeforeRenameHook()();
        if (::rename(tmp.c_str(), path_.c_str()) != 0)
            ThrowErrno("cannot replace " + path_);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename is only durable once the folder is: a failure here is a
    // failed save like any other (the new content is in place, but a crash
    // may still take it back). EINVAL: the file system has no sync of
    // folders at all, and nothing more can be done.
    UniqueFd dir(::open(DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        ThrowErrno("cannot open the folder of " + path_ + " to sync it");
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        ThrowErrno("cannot sync the folder of " + path_);

    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0)
        stamp = StampOf(st);
    Adopt(std::move(fresh), stamp);
}

void HiveFile::Stage(Change change)
{
    ApplyChange(root_, change);
    staged_.push_back(std::move(change));
}

void HiveFile::Commit()
{
    std::vector<Change> changes = std::move(staged_);
    staged_.clear();
    if (changes.empty())
        return;
    try {
        Save(changes);
    } catch (...) {
        loaded_ = false; // the snapshot holds changes the file does not
        throw;
    }
}

} // namespace densora::voxutils::registry
