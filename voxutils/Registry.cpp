/*
 * Stores a tree of keys and values in one text file and offers it through a wrapper with a current
 * key and an ini-style view. Lookups call Refresh, which reads the file again when its stamp has
 * changed, and then search the tree in memory. Writes become Change records: outside an update
 * Save applies them at once to a fresh reading of the file, while between BeginUpdate and
 * EndUpdate Stage applies them in memory and Commit saves them together. File errors travel as
 * std::system_error, which TRegistry turns into ERegistryException for writes.
 */
#include "voxutils/Registry.h"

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

namespace densora::registry {

namespace {

constexpr const char* CurrentUser = "HKEY_CURRENT_USER";

// Save runs the hook between closing the temporary file and renaming it; when the hook throws, the
// temporary file is removed and the hive file stays as it was.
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

// Gives "." for "x.reg", "/" for "/x.reg" and "a/b" for "a/b/x.reg". MakeDirs calls itself with
// the result, and the first two answers end its recursion.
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
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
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
class HiveLock final {
public:
    // The lock sits on a file of its own because Save replaces the hive file by renaming: a lock
    // on the old file would not keep out a process that opens the new one.
    explicit HiveLock(const std::string& hivePath)
        : fd_(::open((hivePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_.get() < 0)
            ThrowErrno("cannot open " + hivePath + ".lock");
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                ThrowErrno("cannot lock " + hivePath + ".lock");
        }
    }
    // Closing the descriptor drops the lock.

private:
    UniqueFd fd_;
};

std::string TimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Renames without replacing anything that is already there.
bool RenameAside(const std::string& from, std::string& to)
{
    // Tries the plain stamped name, then the same with "-1" up to "-999". On success to holds the
    // new name, on failure errno holds the reason.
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

// Must run under the hive lock: without it, the temporary file of a writer still at work would
// match the prefix and be deleted.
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

// Also used on a fresh reading of the file, where another instance may have changed things. So
// setting a value makes missing keys, and deleting something already gone does nothing.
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

// Device and inode can tell a replaced file from the old one; size and time show a change made in
// place.
HiveFile::Stamp HiveFile::StampOf(const struct stat& st) noexcept
{
    return Stamp{true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
        static_cast<long long>(st.st_mtim.tv_nsec)};
}

// Makes a newly read tree the state in memory and replays the staged changes on it, so that a
// reload in the middle of an update does not hide them. Pointers into the old tree are void
// afterwards.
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

// Returns false only for a damaged file read without the lock; with the lock such a file is moved
// aside and an empty tree given instead. A missing file is an empty tree with a default stamp.
// Other failures throw and leave root and stamp untouched.
bool HiveFile::Load(bool locked, Key& root, Stamp& stamp)
{
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            ThrowErrno("cannot open " + path_);
        root = Key();
        stamp = Stamp();
        return true;
    }
    // Taken from the open descriptor and before reading, the stamp belongs to the very file being
    // read, and a write that comes later can show as a difference.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        ThrowErrno("cannot read " + path_);
    std::string text;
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
    }
    ParseResult parsed = ParseHive(text);
    if (parsed.Ok) {
        root = std::move(parsed.Root);
        stamp = StampOf(st);
        return true;
    }
    if (!locked)
        return false;
    std::string aside;
    if (!RenameAside(path_, aside)) {
        const int err = errno;
        std::fprintf(stderr, "Densora: the settings file %s is damaged (line %d: %s) and cannot be moved aside: %s\n",
            path_.c_str(), parsed.ErrorLine, parsed.ErrorText.c_str(), std::strerror(err));
        errno = err;
        ThrowErrno("cannot move the damaged " + path_ + " aside");
    }
    std::fprintf(stderr, "Densora: the settings file %s is damaged (line %d: %s); it was moved to %s and the defaults are used.\n",
        path_.c_str(), parsed.ErrorLine, parsed.ErrorText.c_str(), aside.c_str());
    root = Key();
    stamp = Stamp();
    return true;
}

void HiveFile::Refresh()
{
    struct stat st {};
    Stamp now;
    if (::stat(path_.c_str(), &st) == 0)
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
        // The default stamp stands for a missing file, so while the file exists the next Refresh
        // tries to read it again.
        fresh = Key();
        stamp = Stamp();
    }
    Adopt(std::move(fresh), stamp);
}

// Applies the changes to what the file holds now, not to root_, which may be older than another
// instance's last write. fresh stays local until Adopt, so a throw before that leaves the tree in
// memory as it was.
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

    // Beside the hive file, since rename cannot cross file systems. mkostemp writes its letters
    // over the six X in place, so tmp then holds the real name.
    std::string tmp = path_ + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        ThrowErrno("cannot create a temporary file beside " + path_);
    try {
        if (::fchmod(fd.get(), 0600) != 0)
            ThrowErrno("cannot set the mode of " + tmp);
        WriteAll(fd.get(), text, tmp);
        // The data must reach the disk before the rename does; otherwise a crash could leave the
        // hive's name on an incomplete file.
        if (::fsync(fd.get()) != 0)
            ThrowErrno("cannot sync " + tmp);
        // close can report a late write error, so its result counts. release gives up the
        // descriptor first, so that fd does not close it again.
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
    // The rename is only durable once the folder is.
    UniqueFd dir(::open(DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());

    struct stat st {};
    // The path now leads to another inode; with the old stamp the next Refresh would read back
    // what was just written.
    if (::stat(path_.c_str(), &st) == 0)
        stamp = StampOf(st);
    Adopt(std::move(fresh), stamp);
}

void HiveFile::Stage(Change change)
{
    ApplyChange(root_, change);
    staged_.push_back(std::move(change));
}

// staged_ is emptied before Save, because Save ends in Adopt, which would otherwise replay the
// changes on a tree that already has them. After a failed save the changes are dropped, and the
// next Refresh reads the file whatever its stamp.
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

} // namespace densora::registry

using densora::registry::Change;
using densora::registry::HiveFile;

namespace {

std::string Format(const char* pattern, const std::string& arg)
{
    std::string out(pattern);
    const std::size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, arg);
    return out;
}

[[noreturn]] void RaiseCreateFailed(const std::string& key)
{
    throw ERegistryException(Format("Failed to create key %s", key));
}
[[noreturn]] void RaiseSetFailed(const std::string& name)
{
    throw ERegistryException(Format("Failed to set data for '%s'", name));
}
[[noreturn]] void RaiseGetFailed(const std::string& name)
{
    throw ERegistryException(Format("Failed to get data for '%s'", name));
}
[[noreturn]] void RaiseReadError(const std::string& name)
{
    throw ERegistryException(Format("Invalid data type for '%s'", name));
}

TRegDataType DataTypeOf(std::uint32_t type)
{
    switch (type) {
    case densora::registry::REG_SZ: return rdString;
    case densora::registry::REG_EXPAND_SZ: return rdExpandString;
    case densora::registry::REG_DWORD: return rdInteger;
    case densora::registry::REG_BINARY: return rdBinary;
    default: return rdUnknown;
    }
}

// The bytes as the registry hands them out: texts in UTF-16LE with their NUL
// (a text list with one more), everything else as stored.
std::string RawBytes(const densora::registry::Value& v)
{
    // Sizes are those of the converted form: the text "ab" gives 61 00 62 00 00 00, six bytes. A
    // list stored as a NUL b NUL gives five units with the added one, so ten bytes.
    switch (v.Type) {
    case densora::registry::REG_SZ:
    case densora::registry::REG_EXPAND_SZ:
    case densora::registry::REG_MULTI_SZ:
        return densora::registry::Utf16LeBytes(densora::registry::BytesToUtf16(v.Data) + u'\0');
    default:
        return v.Data;
    }
}

int DataSizeOf(const densora::registry::Value& v)
{
    return static_cast<int>(RawBytes(v).size());
}

} // namespace

// Takes an optional sign and decimal digits; blanks, an empty text or a lone sign are refused, and
// Value then keeps its content.
bool TryStrToInt(const std::string& Text, std::int32_t& Value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
        negative = Text[i++] == '-';
    if (i == Text.size())
        return false;
    long long v = 0;
    for (; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // The limit is one above the largest int32, so that the digits of -2147483648 pass; the
        // check after negating refuses them without a minus. Testing after each digit also keeps v
        // from overflowing.
        if (v > 2147483648LL)
            return false;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL)
        return false;
    Value = static_cast<std::int32_t>(v);
    return true;
}

TRegistry::TRegistry() : TRegistry(densora::registry::DefaultHivePath()) {}

TRegistry::TRegistry(const std::string& HivePath)
    : hive_(std::make_unique<HiveFile>(HivePath)), current_{densora::registry::CurrentUser}
{
    hive_->Refresh();
}

// Saves an update left open, for instance when an exception skipped EndUpdate. A destructor must
// not let an exception out, so a failure is printed.
TRegistry::~TRegistry()
{
    if (updateDepth_ > 0 && hive_->HasStaged()) {
        try {
            hive_->Commit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Densora: %s: %s\n", pendingError_.c_str(), e.what());
        }
    }
}

// Gives the full list of names from the root. With X as the current key, "A" gives
// HKEY_CURRENT_USER, X, A, while "\A" gives HKEY_CURRENT_USER, A. An empty text names the current
// key itself, and a malformed one gives nullopt.
std::optional<std::vector<std::string>> TRegistry::Resolve(const std::string& Key) const
{
    const auto names = densora::registry::SplitKeyPath(Key);
    if (!names)
        return std::nullopt;
    std::vector<std::string> path = (!Key.empty() && Key.front() == '\\')
        ? std::vector<std::string>{densora::registry::CurrentUser}
        : current_;
    path.insert(path.end(), names->begin(), names->end());
    if (path.size() > densora::registry::MaxKeyDepth + 1)
        return std::nullopt; // the file could not carry it
    return path;
}

// Null when the current key is gone, for example because another instance deleted it; current_
// holds names and survives that. The pointer must not be used after the next Refresh or change.
const densora::registry::Key* TRegistry::CurrentKeyNode()
{
    hive_->Refresh();
    return hive_->Root().Find(current_);
}

const densora::registry::Value* TRegistry::FindValue(const std::string& Name)
{
    const densora::registry::Key* k = CurrentKeyNode();
    return k != nullptr ? k->FindValue(Name) : nullptr;
}

// Inside an update the change is staged and nothing is written, so a write error appears later, at
// the outermost EndUpdate, with the text of the first staged change. Outside, the change is saved
// at once.
void TRegistry::Apply(Change change, const std::string& errorText)
{
    if (updateDepth_ > 0) {
        if (!hive_->HasStaged())
            pendingError_ = errorText;
        hive_->Stage(std::move(change));
        return;
    }
    try {
        hive_->Save({change});
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Densora: %s\n", e.what());
        throw ERegistryException(errorText);
    }
}

void TRegistry::BeginUpdate()
{
    ++updateDepth_;
}

// Updates nest: from a depth of 2 the first call goes to 1 and returns, the second reaches 0 and
// commits. A call without an open update does nothing.
void TRegistry::EndUpdate()
{
    if (updateDepth_ == 0 || --updateDepth_ > 0)
        return;
    try {
        hive_->Commit();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Densora: %s\n", e.what());
        throw ERegistryException(pendingError_);
    }
}

// current_ moves last, so a failed call leaves the wrapper on the key it was on.
bool TRegistry::OpenKey(const std::string& Key, bool CanCreate)
{
    const auto path = Resolve(Key);
    if (!path)
        return false;
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr) {
        if (!CanCreate)
            return false;
        try {
            Apply(Change{Change::CreateKey, *path, {}, 0, {}}, Format("Failed to create key %s", Key));
        } catch (const ERegistryException&) {
            return false;
        }
    }
    current_ = *path;
    return true;
}

void TRegistry::CloseKey()
{
    current_ = {densora::registry::CurrentUser};
}

bool TRegistry::CreateKey(const std::string& Key)
{
    const auto path = Resolve(Key);
    if (!path)
        RaiseCreateFailed(Key);
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr)
        Apply(Change{Change::CreateKey, *path, {}, 0, {}}, Format("Failed to create key %s", Key));
    return true;
}

bool TRegistry::DeleteKey(const std::string& Key)
{
    const auto path = Resolve(Key);
    // A path of one name is HKEY_CURRENT_USER itself, which must stay. An empty Key below the root
    // deletes the current key with its subkeys, and current_ goes on naming it.
    if (!path || path->size() <= 1)
        return false;
    hive_->Refresh();
    if (hive_->Root().Find(*path) == nullptr)
        return false;
    try {
        Apply(Change{Change::DeleteKey, *path, {}, 0, {}}, Format("Failed to delete key %s", Key));
    } catch (const ERegistryException&) {
        return false;
    }
    return true;
}

bool TRegistry::KeyExists(const std::string& Key)
{
    const auto path = Resolve(Key);
    if (!path)
        return false;
    hive_->Refresh();
    return hive_->Root().Find(*path) != nullptr;
}

std::string TRegistry::CurrentPath() const
{
    std::string out;
    for (std::size_t i = 1; i < current_.size(); ++i) {
        if (i > 1)
            out += '\\';
        out += current_[i];
    }
    return out;
}

std::vector<std::string> TRegistry::GetKeyNames()
{
    std::vector<std::string> names;
    if (const auto* k = CurrentKeyNode())
        for (const auto& sub : k->SubKeys())
            names.push_back(sub->Name());
    return names;
}

std::vector<std::string> TRegistry::GetValueNames()
{
    std::vector<std::string> names;
    if (const auto* k = CurrentKeyNode())
        for (const auto& v : k->Values())
            names.push_back(v.Name);
    return names;
}

bool TRegistry::HasSubKeys()
{
    const auto* k = CurrentKeyNode();
    return k != nullptr && !k->SubKeys().empty();
}

bool TRegistry::ValueExists(const std::string& Name)
{
    return FindValue(Name) != nullptr;
}

bool TRegistry::DeleteValue(const std::string& Name)
{
    if (!ValueExists(Name))
        return false;
    try {
        Apply(Change{Change::DeleteValue, current_, Name, 0, {}}, Format("Failed to delete value '%s'", Name));
    } catch (const ERegistryException&) {
        return false;
    }
    return true;
}

bool TRegistry::GetDataInfo(const std::string& Name, TRegDataInfo& Value)
{
    const auto* v = FindValue(Name);
    if (v == nullptr) {
        Value = TRegDataInfo{};
        return false;
    }
    Value.RegData = DataTypeOf(v->Type);
    Value.DataSize = DataSizeOf(*v);
    return true;
}

TRegDataType TRegistry::GetDataType(const std::string& Name)
{
    TRegDataInfo info;
    return GetDataInfo(Name, info) ? info.RegData : rdUnknown;
}

// -1 marks a missing value, since 0 is a real size for binary data. An empty text gives 2, for its
// NUL in UTF-16.
int TRegistry::GetDataSize(const std::string& Name)
{
    TRegDataInfo info;
    return GetDataInfo(Name, info) ? info.DataSize : -1;
}

std::optional<std::uint32_t> TRegistry::GetRawDataType(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return std::nullopt;
    return v->Type;
}

std::string TRegistry::ReadString(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return {};
    if (v->Type != densora::registry::REG_SZ && v->Type != densora::registry::REG_EXPAND_SZ)
        RaiseReadError(Name);
    return v->Data;
}

// TRegistry's other Write methods end here with their data in stored form. An empty name is valid
// and means the default value. When the current key has been deleted meanwhile, the change creates
// it again.
void TRegistry::WriteRaw(const std::string& Name, std::uint32_t Type, const std::string& Data)
{
    if (!densora::registry::IsValidValueName(Name))
        RaiseSetFailed(Name);
    Apply(Change{Change::SetValue, current_, Name, Type, Data}, Format("Failed to set data for '%s'", Name));
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value)
{
    WriteRaw(Name, densora::registry::REG_SZ, Value);
}

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value)
{
    WriteRaw(Name, densora::registry::REG_EXPAND_SZ, Value);
}

// Unlike in ReadString, a missing value throws. Size is tested before type, so the text "ab" with
// 6 bytes raises "Failed to get data", while "a" with 4 raises "Invalid data type".
std::int32_t TRegistry::ReadInteger(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr || DataSizeOf(*v) > 4)
        RaiseGetFailed(Name);
    if (v->Type != densora::registry::REG_DWORD)
        RaiseReadError(Name);
    std::uint32_t d = 0;
    // Stored low byte first, so the loop runs from the last byte back: 2C 01 00 00 gives 0, 0, 1,
    // then 0x12C, which is 300.
    for (std::size_t i = v->Data.size(); i > 0; --i)
        d = (d << 8) | static_cast<unsigned char>(v->Data[i - 1]);
    return static_cast<std::int32_t>(d);
}

void TRegistry::WriteInteger(const std::string& Name, std::int32_t Value)
{
    const auto u = static_cast<std::uint32_t>(Value);
    std::string data(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        data[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    WriteRaw(Name, densora::registry::REG_DWORD, data);
}

// Returns the byte count, 0 for a missing value. Data larger than BufSize throws and copies
// nothing. Types reported as rdUnknown pass too, so a text list comes out as UTF-16LE.
int TRegistry::ReadBinaryData(const std::string& Name, void* Buffer, int BufSize)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return 0;
    const TRegDataType type = DataTypeOf(v->Type);
    const std::string bytes = RawBytes(*v);
    const int size = static_cast<int>(bytes.size());
    if ((type != rdBinary && type != rdUnknown) || size > BufSize)
        RaiseReadError(Name);
    // For empty data Buffer may be null, and memcpy must not get a null pointer even for length 0.
    if (size > 0)
        std::memcpy(Buffer, bytes.data(), bytes.size());
    return size;
}

void TRegistry::WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize)
{
    if (BufSize < 0 || (Buffer == nullptr && BufSize > 0))
        RaiseSetFailed(Name);
    WriteRaw(Name, densora::registry::REG_BINARY,
        std::string(static_cast<const char*>(Buffer), static_cast<std::size_t>(BufSize)));
}

std::vector<std::string> TRegistry::ReadMultiString(const std::string& Name)
{
    const auto* v = FindValue(Name);
    if (v == nullptr)
        return {};
    if (v->Type != densora::registry::REG_MULTI_SZ)
        RaiseReadError(Name);
    std::vector<std::string> out;
    std::size_t start = 0;
    // For a NUL b NUL the loop takes 0 to 1, then 2 to 3, and ends at start 4. A last text without
    // its NUL is still returned.
    while (start < v->Data.size()) {
        std::size_t end = v->Data.find('\0', start);
        if (end == std::string::npos)
            end = v->Data.size();
        out.push_back(v->Data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "ab" and "c" become five bytes, a NUL after each text. The NUL that closes the list is not
// stored; RawBytes and the file writer add it.
void TRegistry::WriteMultiString(const std::string& Name, const std::vector<std::string>& Values)
{
    std::string data;
    for (const std::string& s : Values) {
        // An empty text would end the list early when read back.
        if (s.empty() || s.find('\0') != std::string::npos)
            RaiseSetFailed(Name);
        data += s;
        data += '\0';
    }
    WriteRaw(Name, densora::registry::REG_MULTI_SZ, data);
}

TRegIniFile::TRegIniFile(const std::string& FileName) : TRegistry()
{
    OpenFileKey(FileName);
}

TRegIniFile::TRegIniFile(const std::string& HivePath, const std::string& FileName) : TRegistry(HivePath)
{
    OpenFileKey(FileName);
}

void TRegIniFile::OpenFileKey(const std::string& FileName)
{
    // Like the class library, a key that cannot be made is no error here:
    // reads then give their defaults and the first write reports the fault,
    // and meanwhile the wrapper stays on the key it was meant for.
    CloseKey();
    // After CloseKey the name counts from the root. When it is no valid path, the wrapper stays
    // there.
    if (!OpenKey(FileName, true))
        if (const auto path = Resolve(FileName))
            SetKeyPath(*path);
}

// Switches the wrapper to a section for one call and back.
class TRegIniFile::SectionScope final {
public:
    // Just remembers the key; the calls switch with OpenKey. Restoring in the destructor covers
    // early returns and exceptions.
    explicit SectionScope(TRegIniFile& ini) : ini_(ini), saved_(ini.KeyPath()) {}
    ~SectionScope() { ini_.SetKeyPath(std::move(saved_)); }
    SectionScope(const SectionScope&) = delete;
    SectionScope& operator=(const SectionScope&) = delete;

private:
    TRegIniFile& ini_;
    std::vector<std::string> saved_;
};

// An empty Section means the key opened for the file. Default replaces a missing section or value,
// not an empty text; a value that is not a text throws.
std::string TRegIniFile::ReadString(const std::string& Section, const std::string& Ident, const std::string& Default)
{
    SectionScope scope(*this);
    if (!Section.empty() && !OpenKey(Section, false))
        return Default;
    if (!ValueExists(Ident))
        return Default;
    return TRegistry::ReadString(Ident);
}

void TRegIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value)
{
    SectionScope scope(*this);
    if (Section.empty()) {
        TRegistry::WriteString(Ident, Value);
        return;
    }
    // The section and its value go to the file in one write; should it fail,
    // the section is what could not be made.
    BeginUpdate();
    try {
        // Stages nothing when the section exists; the error text kept for the update is then that
        // of the value.
        CreateKey(Section);
        // The staged key is already in the tree in memory, and Adopt puts it back after a reload,
        // so it is found before the file has it.
        if (!OpenKey(Section, false))
            RaiseCreateFailed(Section);
        TRegistry::WriteString(Ident, Value);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// Numbers are kept as text, as WriteInteger stores them, so "12x" or a number out of range gives
// Default. A dword value is no text and throws.
std::int32_t TRegIniFile::ReadInteger(const std::string& Section, const std::string& Ident, std::int32_t Default)
{
    SectionScope scope(*this);
    if (!Section.empty() && !OpenKey(Section, false))
        return Default;
    if (!ValueExists(Ident))
        return Default;
    std::int32_t v = 0;
    return TryStrToInt(TRegistry::ReadString(Ident), v) ? v : Default;
}

void TRegIniFile::WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value)
{
    WriteString(Section, Ident, std::to_string(Value));
}

// Default passes through as 1 or 0. A number other than 0 is true, while a text such as "yes"
// gives Default.
bool TRegIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default)
{
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TRegIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value)
{
    WriteString(Section, Ident, Value ? "1" : "0");
}
