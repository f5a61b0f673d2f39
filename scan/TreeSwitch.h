#pragma once
// Switches the compression of every entry a tree walk meets, through one
// entry switcher for the whole run: each folder before what is in it (so
// that what is made there later inherits its setting), then its files; a
// folder whose own setting is refused is not entered. Refusals, folders that
// could not be read (with why) and entries that hold no data of their own are
// all counted in one result. Used by the compress job and by GetFolderSize's
// switching modes; one thread at a time.
#include "platform/CompressionResult.h"
#include "platform/EntrySwitcher.h"
#include "platform/NtfsRewrite.h"
#include "scan/TreeWalker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace densora::scan {

class TreeSwitch final : public WalkVisitor {
public:
    // Told of each outcome as it arrives (on the switching thread, perhaps
    // only at the next Flush): bytes is a file's logical size, 0 for a folder.
    using Observer = std::function<void(const std::string& path, platform::CompressionStatus status, std::int64_t bytes,
                                        bool folder)>;

    // result gathers what every path switched here did; cancel (may be null)
    // stops the walk before the next file once it turns true.
    TreeSwitch(const platform::CompressionOptions& options, const WalkOptions& walk,
               platform::CompressionResult& result, const std::atomic<bool>* cancel = nullptr, Observer observer = {});
    ~TreeSwitch() override;
    TreeSwitch(const TreeSwitch&) = delete;
    TreeSwitch& operator=(const TreeSwitch&) = delete;

    // Switches the path the user named (exact bytes, with or without a
    // trailing "/"): a folder with its whole tree, anything else on its own
    // (a symbolic link is refused, never followed). False when it could not
    // be looked at (refused as NotFound).
    bool SwitchPath(const std::string& path);
    // False: a folder's subfolders are left as they are (its own setting and
    // its files change).
    void SetSubfolders(bool subfolders) noexcept { subfolders_ = subfolders; }
    // Told of each folder as its own switch begins (for a progress display).
    void OnFolder(std::function<void(const std::string& path)> folder) { onFolder_ = std::move(folder); }

    // Settles every file the switcher holds (see EntrySwitcher::Flush).
    void Flush();

    // Folders that could not be entered or listed to the end: what is in
    // them was not visited (each is also a refusal, with why).
    [[nodiscard]] std::int64_t FoldersNotVisited() const noexcept { return notVisited_; }
    [[nodiscard]] bool Stopped() const noexcept;
    // Did a stop leave part of the last path's tree unvisited?
    [[nodiscard]] bool CutShort() const noexcept { return walker_.CutShort(); }
    // The switcher's notes for the run, to be copied into the result at its
    // end, with what was cleared away of the staging folders killed ntfs-3g
    // rewrites had left (unless the options gather that elsewhere).
    [[nodiscard]] std::vector<std::string> Notes() const;

    bool EnterFolder(int parentFd, const char* name, int folderFd) override;
    bool Entry(int dirFd, dev_t dirDev, const char* name, const struct stat& st) override;
    void Unreadable(const std::string& path, int error, bool folder) override;

private:
    void Outcome(const std::string& path, platform::CompressionStatus status, std::int64_t bytes);
    // A named path that cannot be looked at, with why.
    void RefuseNamed(const std::string& entry, int error);

    platform::CompressionResult& result_;
    const std::atomic<bool>* cancel_;
    Observer observer_;
    std::function<void(const std::string&)> onFolder_;
    WalkOptions walk_;
    // What every entry of the run is switched with (the switcher's copy is
    // made from it, so it comes before the switcher).
    platform::CompressionOptions options_;
    TreeWalker walker_;
    platform::StagingSweep sweep_; // before switcher_, which is given its address
    bool ownSweep_ = false;
    platform::EntrySwitcher switcher_;
    std::string folder_; // the folder whose own switch is under way
    bool folderRefused_ = false;
    bool inFolder_ = false;
    bool subfolders_ = true;
    bool atRoot_ = false; // the next folder entered is the named one
    std::string shown_;   // one buffer for the entries' paths
    std::size_t heldLimit_ = 16;
    std::size_t heldPathBytes_ = 0;
    std::int64_t notVisited_ = 0;
};

// Why a folder could not be read, as a sentence for the user.
[[nodiscard]] std::string UnreadableFolderReason(int error);

} // namespace densora::scan
