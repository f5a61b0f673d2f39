#include "scan/TreeSwitch.h"

#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/XdgBase.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace densora::scan {

using platform::CompressionStatus;

namespace {

// The paths of the files held for one writeback wait, in all.
constexpr std::size_t kHeldPathBytes = 8u << 20;

platform::CompressionOptions GatheringSweep(const platform::CompressionOptions& options, platform::StagingSweep* sweep)
{
    platform::CompressionOptions gathering = options;
    if (!gathering.stagingSweep)
        gathering.stagingSweep = sweep;
    return gathering;
}

} // namespace

std::string UnreadableFolderReason(int error)
{
    // Out of descriptors is the process's limit, not the folder's fault:
    // said in plain words, with what it cost.
    if (error == EMFILE || error == ENFILE)
        return "too many open files: the folder and what is in it were not visited";
    if (error == EACCES || error == EPERM)
        return "permission denied: the folder cannot be read, what is in it was not visited";
    return std::string("the folder cannot be read (") + std::strerror(error) + "): what is in it was not visited";
}

TreeSwitch::TreeSwitch(const platform::CompressionOptions& options, const WalkOptions& walk,
                       platform::CompressionResult& result, const std::atomic<bool>* cancel, Observer observer)
    : result_(result),
      cancel_(cancel),
      observer_(std::move(observer)),
      walk_(walk),
      options_(GatheringSweep(options, &sweep_)),
      ownSweep_(options.stagingSweep == nullptr),
      switcher_(options_, [this](const std::string& path, CompressionStatus status, std::int64_t bytes) {
          Outcome(path, status, bytes);
      })
{
    walk_.abandon = cancel;
    walk_.donor = nullptr;
    walk_.seen = nullptr;
    walk_.gaps = nullptr;
    walker_.SetOptions(walk_);
    // Held files keep a descriptor each: half of what the walk leaves of the
    // process's limit, so the two together stay well inside it (the
    // switcher's own batch is smaller under any usual limit).
    struct rlimit rl {};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t left = limit > walk_.maxOpenFolders ? limit - walk_.maxOpenFolders : 0;
    heldLimit_ = std::max<std::size_t>(left / 2, 4);
}

TreeSwitch::~TreeSwitch() = default;

bool TreeSwitch::Stopped() const noexcept
{
    return cancel_ && cancel_->load(std::memory_order_relaxed);
}

std::vector<std::string> TreeSwitch::Notes() const
{
    std::vector<std::string> notes = switcher_.Notes();
    if (ownSweep_ && !sweep_.Note().empty())
        notes.push_back(sweep_.Note());
    return notes;
}

void TreeSwitch::Flush()
{
    switcher_.Flush();
    heldPathBytes_ = 0;
}

void TreeSwitch::Outcome(const std::string& path, CompressionStatus status, std::int64_t bytes)
{
    // A folder's outcome arrives while its own Switch call runs.
    const bool folder = inFolder_ && path == folder_;
    if (folder) {
        folderRefused_ = status != CompressionStatus::Done;
        // Out of descriptors: what is in the folder is not even looked at.
        if (status == CompressionStatus::TooManyOpenFiles)
            ++notVisited_;
    }
    if (status == CompressionStatus::Done)
        ++result_.switched;
    else if (status == CompressionStatus::AlreadyCompressed)
        ++result_.alreadyCompressed;
    else
        result_.Refuse(path, status);
    if (observer_)
        observer_(path, status, folder ? 0 : bytes, folder);
}

void TreeSwitch::RefuseNamed(const std::string& entry, int error)
{
    // Gone is the table's own word; anything else says what stood in the way.
    if (error == ENOENT || error == ENOTDIR) {
        result_.Refuse(entry, CompressionStatus::NotFound);
        return;
    }
    result_.refusals.push_back(platform::CompressionRefusal{
        entry, std::string("cannot be looked at (") + std::strerror(error) + ")", CompressionStatus::NotFound});
}

bool TreeSwitch::SwitchPath(const std::string& path)
{
    const std::string entry = platform::StripTrailingSlashes(path);
    const std::size_t slash = entry.rfind('/');
    platform::UniqueFd parent;
    std::string name = entry;
    if (slash != std::string::npos && slash + 1 < entry.size()) {
        const std::string above = slash == 0 ? std::string("/") : entry.substr(0, slash);
        parent = platform::OpenDirectoryFollowing(AT_FDCWD, above.c_str());
        if (!parent) {
            RefuseNamed(entry, errno);
            return false;
        }
        name = entry.substr(slash + 1);
    }
    const int parentFd = parent ? parent.get() : AT_FDCWD;
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        RefuseNamed(entry, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A file on its own; a link, fifo or device is refused by the switch.
        switcher_.Switch(parentFd, name.c_str(), entry);
        return true;
    }
    WalkOptions options = walk_;
    options.device = st.st_dev;
    walker_.SetOptions(options);
    atRoot_ = true;
    if (!walker_.Walk(parentFd, name.c_str(), entry, *this) && errno == ENOENT)
        result_.Refuse(entry, CompressionStatus::NotFound);
    return true;
}

bool TreeSwitch::EnterFolder(int parentFd, const char* name, int /*folderFd*/)
{
    if (!subfolders_ && !atRoot_)
        return false;
    atRoot_ = false;
    folder_ = walker_.FolderPath();
    if (folder_.size() > 1)
        folder_.pop_back();
    if (onFolder_)
        onFolder_(folder_);
    inFolder_ = true;
    folderRefused_ = false;
    switcher_.Switch(parentFd, name, folder_);
    inFolder_ = false;
    // Refused: nothing below it can take the setting, so nothing is touched.
    return !folderRefused_;
}

bool TreeSwitch::Entry(int dirFd, dev_t /*dirDev*/, const char* name, const struct stat& st)
{
    if (Stopped())
        return false; // a safe point: no file of this folder is half switched
    if (!S_ISREG(st.st_mode)) {
        // Links, fifos, sockets and devices hold no data of their own; a
        // link is never followed.
        ++result_.passedOver;
        return true;
    }
    shown_.assign(walker_.FolderPath());
    shown_ += name;
    switcher_.Switch(dirFd, name, shown_);
    // A held file keeps its path for its outcome: deep in a tree of long
    // names that is most of the memory, so the batch is also bounded by it.
    heldPathBytes_ += shown_.size();
    if (switcher_.Held() >= heldLimit_ || heldPathBytes_ > kHeldPathBytes) {
        switcher_.Flush();
        heldPathBytes_ = 0;
    }
    return true;
}

void TreeSwitch::Unreadable(const std::string& path, int error, bool folder)
{
    if (folder) {
        ++notVisited_;
        result_.refusals.push_back(
            platform::CompressionRefusal{path, UnreadableFolderReason(error), CompressionStatus::Failed});
        return;
    }
    result_.refusals.push_back(
        platform::CompressionRefusal{path, std::string("the entry cannot be looked at (") + std::strerror(error) + ")",
                                     CompressionStatus::NotFound});
}

} // namespace densora::scan
