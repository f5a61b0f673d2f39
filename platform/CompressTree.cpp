#include "platform/CompressTree.h"

#include "platform/Compression.h"
#include "platform/DirReader.h"
#include "platform/FileSystem.h"
#include "platform/NtfsRewrite.h"
#include "platform/UniqueFd.h"
#include "platform/XdgBase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace densora::platform {

namespace {

enum class EntryKind { Folder, File, NoData };

struct Listed {
    std::string name;
    EntryKind kind = EntryKind::File;
};

// A folder whose subfolders are still being walked. fd must stay open as long as the frame lives,
// because the subfolders are opened relative to it; next is the index of the first one not yet
// taken.
struct Frame {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path; // for refusals, without a trailing "/"
    std::vector<std::string> folders;
    std::size_t next = 0;
};

EntryKind KindOf(int dirFd, const DirEntry& entry)
{
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
            return EntryKind::File; // let the switch itself say what is wrong with it
        // IFTODT keeps the file type bits and shifts them down: mode 0040755 gives 4, which is
        // DT_DIR.
        type = IFTODT(st.st_mode);
    }
    switch (type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_REG: return EntryKind::File;
    default: return EntryKind::NoData;
    }
}

// The root already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

class TreeSwitch final {
public:
    TreeSwitch(bool recursive, const CompressionOptions& options)
        : recursive_(recursive), options_(options), reader_(std::make_unique<DirReader>(-1))
    {
        // Switching each folder clears away what killed rewrites left in it;
        // the run says so once, unless its caller gathers that itself.
        if (!options_.stagingSweep)
            options_.stagingSweep = &sweep_;
    }

    CompressionResult Run(int parentFd, const char* name, const std::string& shownPath)
    {
        const CompressionStatus own = SetEntryCompressionAt(parentFd, name, options_);
        if (own != CompressionStatus::Done) {
            result_.Refuse(shownPath, own);
            return std::move(result_);
        }
        ++result_.switched;
        if (!Enter(parentFd, name, shownPath))
            return std::move(result_);
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            if (top.next >= top.folders.size()) {
                frames_.pop_back();
                continue;
            }
            const std::string sub = top.folders[top.next++];
            const std::string subPath = Join(top.path, sub);
            const int parent = top.fd.get();
            const CompressionStatus status = SetEntryCompressionAt(parent, sub.c_str(), options_);
            if (status != CompressionStatus::Done) {
                result_.Refuse(subPath, status);
                continue;
            }
            ++result_.switched;
            // Enter may grow frames_, so top is not used after it.
            Enter(parent, sub.c_str(), subPath);
        }
        if (options_.stagingSweep == &sweep_ && !sweep_.Note().empty())
            result_.Note(sweep_.Note());
        return std::move(result_);
    }

private:
    void RefuseFolder(const std::string& path, const char* what, int err)
    {
        result_.refusals.push_back(
            CompressionRefusal{path, std::string(what) + ": " + std::strerror(err), CompressionStatus::Failed});
    }

    // Opens the folder, switches its files and keeps its subfolders for later.
    bool Enter(int parentFd, const char* name, const std::string& path)
    {
        UniqueFd fd = OpenDirectory(parentFd, name);
        if (!fd) {
            RefuseFolder(path, "the folder cannot be opened", errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            RefuseFolder(path, "the folder cannot be looked at", errno);
            return false;
        }
        for (const Frame& f : frames_)
            if (f.dev == st.st_dev && f.ino == st.st_ino)
                return false; // a bind mount of its own ancestor: already being switched
        // The whole listing first: rewriting a file may add a name to the
        // folder (ntfs-3g), which the listing must not meet again.
        std::vector<Listed> entries;
        reader_->Reset(fd.get(), false);
        DirEntry e;
        while (reader_->Next(e))
            entries.push_back(Listed{e.name, KindOf(fd.get(), e)});
        if (reader_->error() != 0)
            RefuseFolder(path, "the folder cannot be listed to the end", reader_->error());

        Frame frame;
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frame.path = path;
        for (const Listed& entry : entries) {
            // A rewrite's copy in the making, or what a killed one left: never walked into.
            if (entry.kind == EntryKind::Folder && IsStagingFolderName(entry.name.c_str()))
                continue;
            switch (entry.kind) {
            case EntryKind::Folder:
                if (recursive_)
                    frame.folders.push_back(entry.name);
                break;
            case EntryKind::File: {
                const CompressionStatus status = SetEntryCompressionAt(fd.get(), entry.name.c_str(), options_);
                if (status == CompressionStatus::Done)
                    ++result_.switched;
                else
                    result_.Refuse(Join(path, entry.name), status);
                break;
            }
            case EntryKind::NoData:
                // Links, fifos, sockets and devices hold no data of their own;
                // a link is never followed.
                ++result_.passedOver;
                break;
            }
        }
        if (!frame.folders.empty()) {
            frame.fd = std::move(fd);
            frames_.push_back(std::move(frame));
        }
        return true;
    }

    bool recursive_;
    CompressionOptions options_;
    std::unique_ptr<DirReader> reader_; // one listing buffer for the whole walk
    std::vector<Frame> frames_;
    CompressionResult result_;
    StagingSweep sweep_;
};

} // namespace

CompressionResult SwitchTree(int parentFd, const char* name, const std::string& shownPath, bool recursive,
                             const CompressionOptions& options)
{
    return TreeSwitch(recursive, options).Run(parentFd, name, shownPath);
}

CompressionResult SwitchTree(const std::string& path, bool recursive, const CompressionOptions& options)
{
    const std::string entry = StripTrailingSlashes(path);
    const std::size_t slash = entry.rfind('/');
    // A bare name is taken relative to the current folder, and "/" has no folder above to open.
    if (slash == std::string::npos || slash + 1 == entry.size())
        return SwitchTree(AT_FDCWD, entry.c_str(), entry, recursive, options);
    // "/a/b" splits into "/a" and "b"; for "/a" the slash is at 0 and the parent is "/".
    const std::string parent = slash == 0 ? std::string("/") : entry.substr(0, slash);
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        CompressionResult result;
        result.refusals.push_back(CompressionRefusal{
            entry, std::string("the folder above cannot be opened: ") + std::strerror(errno), CompressionStatus::NotFound});
        return result;
    }
    return SwitchTree(dir.get(), entry.c_str() + slash + 1, entry, recursive, options);
}

} // namespace densora::platform
