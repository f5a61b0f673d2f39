#pragma once
// The folder scan worker: measures one folder on a thread of its own and hands
// one record per direct child to a receiver (the window or the command line).
#include "platform/CompressionResult.h"
#include "platform/FileSystem.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/MeasureOptions.h"
#include "scan/ScanGaps.h"

// One direct child of the scanned folder. A folder carries the totals of its
// whole tree.
struct TNewItemData final {
    TNewItemData() = default;
    TNewItemData(std::string name, std::int64_t size, std::int64_t compressedSize, std::int32_t iconIndex,
                 bool compressed, bool isFolder)
        : Name(std::move(name)),
          Size(size),
          CompressedSize(compressedSize),
          IconIndex(iconIndex),
          Compressed(compressed),
          IsFolder(isFolder)
    {}
    std::string Name;                // exact bytes of the name, no path
    std::int64_t Size = 0;           // logical bytes
    std::int64_t CompressedSize = 0; // bytes on disk
    std::int32_t IconIndex = -1;     // index in the receiver's icon table
    bool Compressed = false;         // compressed or sparse attribute
    bool IsFolder = false;
    // What the row is beyond its figures (kEntry... bits), for the marks a
    // receiver shows; EstimateReason: the platform::EstimateReason of an
    // estimated file.
    std::uint8_t Marks = 0;
    std::uint8_t EstimateReason = 0;
};

// The bits of TNewItemData::Marks.
inline constexpr std::uint8_t kEntrySymbolicLink = 1;    // not followed: the link's own size
inline constexpr std::uint8_t kEntryOtherFileSystem = 2; // a folder where another file system is mounted
inline constexpr std::uint8_t kEntryEstimate = 4;        // the size on disk is an estimate

using TNewItemBatch = std::vector<std::unique_ptr<TNewItemData>>;

// The receiving side. Both calls come from the worker thread and return only
// when the receiver has dealt with them.
class TScanSink {
public:
    virtual ~TScanSink() = default;
    // Hands records over in the worker's order; they belong to the receiver
    // from now on. Throws when the receiver could not take them: the worker
    // counts them in TScanGaps::UnshownRows.
    virtual void SendItems(TNewItemBatch&& items) = 0;
    // Runs fn on the receiver's own thread (the termination event).
    virtual void Synchronize(const std::function<void()>& fn) = 0;
};

// Where a record's icon index comes from; the window gives one to each
// worker it creates, the command line none (IconIndex stays -1).
class TIconSource {
public:
    virtual ~TIconSource() = default;
    // Full path and whether it is a folder; must be safe to call from any thread.
    virtual std::int32_t IconIndexOf(const std::string& path, bool isFolder) = 0;
    // A file (not a folder) with the st_mode of the stat the scan made
    // anyway, so that links and executables can have icons of their own
    // without another look at the file. Same thread rules.
    virtual std::int32_t FileIconIndexOf(const std::string& path, std::uint32_t /*mode*/)
    {
        return IconIndexOf(path, false);
    }
};

// Running counts of a GetFolderSize walk, for a progress display on another
// thread; updated once per folder.
struct TWalkProgress final {
    std::atomic<std::int64_t> Size{0};
    std::atomic<std::int64_t> CompressedSize{0};
    std::atomic<std::int64_t> Folders{0};
};

// What a scan leaves out on request. Entries left out are counted (PassedOver).
struct TScanOptions final {
    // Folders on another file system than the scanned folder are not entered.
    bool OneFileSystem = false;
    // Globs (fnmatch) on the name: matching entries are left out at every depth.
    std::vector<std::string> Exclude;
    // Threads that measure the children (1 suits a spinning disk); 0: one per
    // processor the process may run on, at most 64.
    unsigned Threads = 0;
};

// What a worker is given when it is created.
struct TScanSetup final {
    std::shared_ptr<TIconSource> Icons; // null: no icons (IconIndex -1)
    TMeasureOptions Measure;
    TScanOptions Request; // what the scan leaves out
};

class TScan final : public std::enable_shared_from_this<TScan> {
public:
    // Created suspended for Path (with its trailing "/").
    [[nodiscard]] static std::shared_ptr<TScan> Create(std::string Path, std::shared_ptr<TScanSink> Sink,
                                                       TScanSetup Setup = {});
    ~TScan();
    TScan(const TScan&) = delete;
    TScan& operator=(const TScan&) = delete;

    // Runs on the receiver's thread through the sink after Execute returned and
    // before the worker lets go of itself.
    void SetOnTerminate(std::function<void()> handler);
    // Before Resume: what the scan leaves out (Setup.Request).
    void SetOptions(TScanOptions Options);
    // Runs once the worker has finished (Execute and the termination event
    // done), on its thread, just before it lets go of itself; the window's
    // side clears its reference to the worker here. Given when the worker has
    // finished already, or once its thread could not be started, it runs at
    // once on the caller's thread.
    void SetOnFinished(std::function<void()> handler);
    // Entries left out on request so far.
    [[nodiscard]] std::int64_t PassedOver() const noexcept;
    // Starts the thread. The worker keeps itself alive until it has finished.
    void Resume();

    // The stop request: nothing more is handed over, and every walker thread
    // gives up at its next folder (within a large folder, within a few
    // thousand entries).
    void Terminate() noexcept;
    [[nodiscard]] bool Terminated() const noexcept;
    // For shutting down: the same stop request.
    void Abandon() noexcept;
    // True once Execute and the termination event are done.
    [[nodiscard]] bool Finished() const noexcept;
    // Blocks until the thread has ended (must not be called from the sink's thread
    // while the worker may still be waiting in a hand-off).
    void WaitFor();

    [[nodiscard]] const std::string& Path() const noexcept;
    // Safe to read from any thread while the object lives.
    [[nodiscard]] std::int64_t TotalSize() const noexcept;
    [[nodiscard]] std::int64_t TotalCompressedSize() const noexcept;
    // How many records the scan may hand over at most (the direct children
    // it listed), so that a receiver can make room once; -1 until the
    // folder is listed.
    [[nodiscard]] std::int64_t ListedChildren() const noexcept;
    [[nodiscard]] std::string CurrentPath() const;
    // What could not be measured; final once the termination event runs.
    [[nodiscard]] const TScanGaps& Gaps() const noexcept;
    // The scanned folder's volume, read once by the worker before it walks;
    // false until then.
    [[nodiscard]] bool Volume(densora::platform::VolumeInfo& info) const;

    // Adds the tree below Path (with trailing "/") to the two accumulators.
    // Mode 1 compresses and -1 decompresses each visited folder first; any
    // other value only measures.
    static void GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize,
                              std::int32_t Mode);
    // The same, with running counts for a progress display (Progress may be null).
    static void GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize,
                              std::int32_t Mode, TWalkProgress* Progress);
    // The same, for Mode 1 / -1 with what the switch refused (path and reason
    // of each entry) added to Result; Options.includeShared also rewrites data
    // shared with a snapshot or another file (Options.decompress follows Mode).
    // Every entry is tried; the sizes are measured afterwards either way, as
    // Measure says (the shorter forms measure as TMeasureOptions{} does).
    static void GetFolderSize(const std::string& Path, std::int64_t& Size, std::int64_t& CompressedSize,
                              std::int32_t Mode, TWalkProgress* Progress,
                              const densora::platform::CompressionOptions& Options,
                              densora::platform::CompressionResult& Result, const TMeasureOptions& Measure);

private:
    void StartThread();
    struct Impl;
    TScan(std::string path, std::shared_ptr<TScanSink> sink);
    std::unique_ptr<Impl> d;
};
