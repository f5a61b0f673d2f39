#include "platform/AltSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace densora::platform {

namespace {

// Room for the crash report: the unwinder and backtrace_symbols_fd take a
// few pages; SIGSTKSZ alone is too tight on some machines.
constexpr std::size_t MinimumSize = 64 * 1024;

void SayNone(const char* what, int err)
{
    std::fprintf(stderr,
                 "densora: thread %ld has no signal stack of its own (%s: %s); a stack overflow in it "
                 "would end it without a crash report\n",
                 static_cast<long>(::gettid()), what, std::strerror(err));
}

} // namespace

AltSignalStack::AltSignalStack() noexcept
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        active_ = true; // the thread has one already; it stays
        return;
    }
    const long page = std::max(::sysconf(_SC_PAGESIZE), 4096L);
    const std::size_t stackSize = std::max<std::size_t>(MinimumSize, static_cast<std::size_t>(SIGSTKSZ));
    const std::size_t rounded = (stackSize + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                                static_cast<std::size_t>(page);
    // One page below the stack stays inaccessible, so that a handler that
    // overruns it faults instead of writing over whatever lies below.
    const std::size_t size = rounded + static_cast<std::size_t>(page);
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        SayNone("mmap", errno);
        return;
    }
    if (::mprotect(mem, static_cast<std::size_t>(page), PROT_NONE) != 0) {
        const int err = errno;
        ::munmap(mem, size);
        SayNone("mprotect", err);
        return;
    }
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = rounded;
    if (::sigaltstack(&ss, nullptr) != 0) {
        const int err = errno;
        ::munmap(mem, size);
        SayNone("sigaltstack", err);
        return;
    }
    mapping_ = mem;
    mappingSize_ = size;
    active_ = true;
}

AltSignalStack::~AltSignalStack()
{
    if (mapping_ == nullptr)
        return;
    // The stack must be out of use before it is unmapped; a thread cannot
    // be running on it here, as destructors do not run in signal handlers.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) {
        // Still registered: leave the memory mapped rather than hand the
        // kernel a stack that is gone.
        std::fprintf(stderr, "densora: cannot remove a thread's signal stack: %s\n", std::strerror(errno));
        return;
    }
    if (::munmap(mapping_, mappingSize_) != 0)
        std::fprintf(stderr, "densora: cannot unmap a thread's signal stack: %s\n", std::strerror(errno));
}

} // namespace densora::platform
