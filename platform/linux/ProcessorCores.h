#pragma once

namespace velmora::platform {

// Processor cores this process may run on (its CPU affinity, which taskset and cgroups
// narrow), at least 1.
[[nodiscard]] unsigned availableProcessorCores() noexcept;

} // namespace velmora::platform
