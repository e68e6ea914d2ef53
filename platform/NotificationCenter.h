#pragma once

#include "platform/EventLoop.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora::platform {

// The process's notification centre (NSNotificationCenter defaultCenter): callbacks
// registered for a notification name, each run on the queue it was registered with.
class NotificationCenter {
public:
  // Identifies one registration; 0 is never handed out.
  using Observer = std::uint64_t;
  using Callback = std::function<void()>;

  virtual ~NotificationCenter() = default;

  // Runs `callback` on `queue` (which must outlive the registration) for each later
  // notification named `name`, until the registration is removed.
  [[nodiscard]] virtual Observer addObserver(std::string_view name, EventLoop& queue,
                                             Callback callback) = 0;
  // Ends the registration; its callback does not run any more, not even for a
  // notification already on its way. Unknown observers are ignored.
  virtual void removeObserver(Observer observer) = 0;
};

} // namespace velmora::platform
