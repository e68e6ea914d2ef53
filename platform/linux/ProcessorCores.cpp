/*
 * Counts the cores in this process's affinity mask, falling back to hardware_concurrency and then
 * to 1.
 */
#include "platform/linux/ProcessorCores.h"

#include <sched.h>
#include <thread>

namespace velmora::platform {

unsigned availableProcessorCores() noexcept {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    const int count = CPU_COUNT(&cores);
    // A failed affinity call or a count of zero falls through to the fallbacks.
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? reported : 1;
}

} // namespace velmora::platform
