#pragma once
// What a compression switch over several entries did, as a value: how many
// entries are now in the asked state and, for each one that is not, its path
// and why. A walk never stops at a refused entry; callers decide what to show
// (the command line prints the refusals and exits 1, the window shows the count).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace densora::platform {

enum class CompressionStatus;

struct CompressionOptions final {
    bool decompress = false;
    // Data shared with a snapshot or a reflinked copy is passed over (and
    // counted as refused) unless this is set: rewriting it unshares it, so
    // the volume would use more space, not less.
    bool includeShared = false;
};

struct CompressionRefusal final {
    std::string path;   // exact bytes; may be longer than PATH_MAX
    std::string reason; // a sentence for the user, without a trailing full stop
    CompressionStatus status{};
};

struct CompressionResult final {
    std::int64_t switched = 0; // files and folders now in the asked state
    std::int64_t passedOver = 0; // symbolic links, fifos, sockets, devices: no data of their own, never followed
    std::vector<CompressionRefusal> refusals;

    [[nodiscard]] bool Ok() const noexcept { return refusals.empty(); }
    [[nodiscard]] std::size_t Refused() const noexcept { return refusals.size(); }
    void Refuse(std::string path, CompressionStatus status);
    void Merge(CompressionResult&& other);
};

} // namespace densora::platform
