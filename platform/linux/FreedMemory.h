#pragma once

#include "platform/EventLoop.h"

#include <chrono>
#include <memory>

namespace velmora::platform {

// Hands memory the allocator keeps after a burst (thousands of flows that came and went)
// back to the system every `interval`, on `queue`, for as long as the queue lives. The C
// library otherwise keeps freed pages of its per-thread arenas for good.
void releaseFreedMemoryEvery(const std::shared_ptr<EventLoop>& queue,
                             std::chrono::nanoseconds interval);

} // namespace velmora::platform
