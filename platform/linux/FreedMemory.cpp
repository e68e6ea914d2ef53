/*
 * Schedules a task on the queue that runs malloc_trim(0) under glibc and then schedules itself
 * again, holding the queue only weakly so the chain ends once the queue is gone.
 */
#include "platform/linux/FreedMemory.h"

#include <malloc.h>

namespace velmora::platform {

void releaseFreedMemoryEvery(const std::shared_ptr<EventLoop>& queue,
                             std::chrono::nanoseconds interval) {
  (void)queue->scheduleTask(interval, [weak = std::weak_ptr(queue), interval] {
    if (const auto current = weak.lock()) {
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      releaseFreedMemoryEvery(current, interval);
    }
  });
}

} // namespace velmora::platform
