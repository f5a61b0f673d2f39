#pragma once
// What a scan could not measure, so that it reaches the user instead of
// counting as empty: folders it could not list, entries it could not look at,
// and files on btrfs whose size on disk is only an estimate. Shared by the
// walker threads of one scan.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct TScanGaps final {
    std::atomic<std::int64_t> UnreadableFolders{0};
    std::atomic<std::int64_t> UnmeasuredEntries{0};
    std::atomic<std::int64_t> EstimatedFiles{0};
    // Why they are estimates: bit 1 << platform::EstimateReason for each
    // reason met (report::EstimateReasonTexts says them).
    std::atomic<std::uint32_t> EstimateReasons{0};
    // Files on btrfs with data not yet written out: exact but for that data,
    // counted as the blocks held for it (how it will be compressed is not
    // known before it is written).
    std::atomic<std::int64_t> UnsettledFiles{0};
    // Rows measured (and in the totals) that the receiver failed to take.
    std::atomic<std::int64_t> UnshownRows{0};

    // Remembers the path of an unreadable folder or entry (the first ones
    // only: a locked-down tree must not fill the memory with names).
    void Name(std::string path, int error);
    struct Named {
        std::string path;
        int error = 0;
    };
    [[nodiscard]] std::vector<Named> Names() const;

    static constexpr std::size_t kMaxNamed = 10000;

private:
    mutable std::mutex mutex_;
    std::vector<Named> names_;
};
