#include "platform/EntrySwitcher.h"

#include "platform/Compression.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace densora::platform {

struct EntrySwitcher::State {
    CompressionOptions options;
    Outcome outcome;
    std::vector<std::string> notes;
};

EntrySwitcher::EntrySwitcher(const CompressionOptions& options, Outcome outcome)
    : d(std::make_unique<State>(State{options, std::move(outcome), {}}))
{
}

EntrySwitcher::~EntrySwitcher() = default;

void EntrySwitcher::Switch(int dirFd, const char* name, const std::string& shownPath)
{
    struct stat st {};
    const std::int64_t bytes =
        ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    const CompressionStatus status = SetEntryCompressionAt(dirFd, name, d->options);
    if (d->outcome)
        d->outcome(shownPath, status, bytes);
}

void EntrySwitcher::Flush() {}

std::size_t EntrySwitcher::Held() const noexcept
{
    return 0;
}

const std::vector<std::string>& EntrySwitcher::Notes() const noexcept
{
    return d->notes;
}

} // namespace densora::platform
