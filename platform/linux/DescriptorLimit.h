#pragma once

#include <cstddef>

namespace velmora::platform {

// Raises this process's soft limit on open file descriptors to its hard limit (every flow
// holds one for its upstream connection) and returns the soft limit now in force.
[[nodiscard]] std::size_t raiseDescriptorLimit() noexcept;

} // namespace velmora::platform
