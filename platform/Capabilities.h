#pragma once
// Capabilities stand in for the privileges a Windows token holds.
#include <sys/capability.h>

namespace densora::platform {

// Raises cap in the effective set when it is in the permitted set. True only
// when it is effective afterwards. Capabilities belong to a thread: call it
// before starting the threads that need it (they inherit it).
[[nodiscard]] bool RaiseEffectiveCapability(cap_value_t cap) noexcept;
[[nodiscard]] bool IsCapabilityEffective(cap_value_t cap) noexcept;

} // namespace densora::platform
