#pragma once
// How many processors this process may run on: its affinity mask (taskset, a
// container's cpuset), not every processor the machine has online.
#include <cstddef>

namespace densora::platform {

// At least 1.
[[nodiscard]] std::size_t UsableCores() noexcept;

} // namespace densora::platform
