#pragma once
// Switches the compression of entries one after another for one run (a
// compress or decompress job). A file may be held back after its rewrite was
// started, so that the writeback of a batch of files is awaited once and
// then checked, instead of once per file; every outcome still arrives, exactly
// once per entry, through the outcome callback. Used by one thread at a time.
#include "platform/CompressionResult.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace densora::platform {

enum class CompressionStatus;

class EntrySwitcher final {
public:
    // shownPath names the entry for the user; bytes is its logical size (for
    // the job's progress); status is Done, AlreadyCompressed or why it was
    // refused.
    using Outcome = std::function<void(const std::string& shownPath, CompressionStatus status, std::int64_t bytes)>;

    EntrySwitcher(const CompressionOptions& options, Outcome outcome);
    // Settles what is still held (Flush): every outcome arrives.
    ~EntrySwitcher();
    EntrySwitcher(const EntrySwitcher&) = delete;
    EntrySwitcher& operator=(const EntrySwitcher&) = delete;

    // Switches the entry `name` of the open folder dirFd (one component, never
    // followed). A folder's outcome, and every refusal known at once, arrive
    // before the call returns; a file's may wait for Flush. The switcher
    // keeps what it needs of a held file open itself, so dirFd may be closed
    // after the call.
    void Switch(int dirFd, const char* name, const std::string& shownPath);

    // Settles every held file: each one's outcome arrives before it returns.
    // A safe point: after it, no file is half switched.
    void Flush();

    // How many files are held (for a caller that bounds its own descriptors).
    [[nodiscard]] std::size_t Held() const noexcept;

    // A batch is settled once it holds this many files or this many bytes
    // (by default 256 files, 256 MiB); 1 file settles each file at once.
    void SetBatchLimits(std::size_t files, std::int64_t bytes) noexcept;

    // What the run should tell the user once ("this kernel cannot choose a
    // level: used zstd's default"), in the order first met.
    [[nodiscard]] const std::vector<std::string>& Notes() const noexcept;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace densora::platform
