#pragma once
// A signal stack of the calling thread's own, for as long as the object
// lives. A thread that overflows its stack can only run the crash handler
// on another one, and the alternate stack is per thread: every thread the
// program starts makes one of these first thing in its entry function.
//
//   std::thread t([] { const densora::platform::AltSignalStack altStack; Work(); });
//
// A thread that already has one (the main thread, from InstallCrashHandler)
// keeps it. Should none be had, the thread runs all the same; the reason goes
// to stderr, since a stack overflow in it would then die without a report.
#include <cstddef>

namespace densora::platform {

class AltSignalStack final {
public:
    AltSignalStack() noexcept;
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

    // True when the thread has an alternate stack, this one or an earlier.
    [[nodiscard]] bool Active() const noexcept { return active_; }

private:
    void* mapping_ = nullptr; // guard page and stack, when made here
    std::size_t mappingSize_ = 0;
    bool active_ = false;
};

} // namespace densora::platform
