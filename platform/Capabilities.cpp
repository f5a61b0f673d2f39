/*
 * Checks and raises a capability of the calling thread; both functions work on a fetched copy of
 * its capability sets, which CapHandle frees.
 */
#include "platform/Capabilities.h"

#include <memory>
#include <type_traits>

namespace densora::platform {

namespace {
struct CapFree {
    void operator()(cap_t caps) const noexcept { cap_free(caps); }
};
using CapHandle = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// A failed query counts as clear, so callers cannot mistake an error for a held capability.
bool FlagIsSet(cap_t caps, cap_value_t cap, cap_flag_t set) noexcept
{
    cap_flag_value_t value = CAP_CLEAR;
    return cap_get_flag(caps, cap, set, &value) == 0 && value == CAP_SET;
}
} // namespace

bool IsCapabilityEffective(cap_value_t cap) noexcept
{
    const CapHandle caps(cap_get_proc());
    return caps && FlagIsSet(caps.get(), cap, CAP_EFFECTIVE);
}

bool RaiseEffectiveCapability(cap_value_t cap) noexcept
{
    const CapHandle caps(cap_get_proc());
    if (!caps)
        return false;
    if (FlagIsSet(caps.get(), cap, CAP_EFFECTIVE))
        return true;
    if (!FlagIsSet(caps.get(), cap, CAP_PERMITTED))
        return false;
    // cap_set_flag edits only the copy; nothing changes for the thread until cap_set_proc.
    if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &cap, CAP_SET) != 0 || cap_set_proc(caps.get()) != 0)
        return false;
    return IsCapabilityEffective(cap);
}

} // namespace densora::platform
