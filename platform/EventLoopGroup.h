#pragma once

#include "platform/EventLoop.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

// A fixed set of event loops that share out the work.
class EventLoopGroup {
public:
  virtual ~EventLoopGroup() = default;

  // The loop for the next unit of work, round-robin. Thread-safe.
  [[nodiscard]] virtual std::shared_ptr<EventLoop> next() = 0;

  // Stops every loop and waits until their threads have ended: tasks already posted
  // run, pending scheduled tasks are dropped, open channels are closed. Returns an
  // error description when it cannot do that (for example when called from one of
  // the group's own loops, which cannot wait for itself), else nothing. Repeating
  // it is harmless.
  [[nodiscard]] virtual std::optional<std::string> syncShutdownGracefully() = 0;
};

} // namespace velmora::platform
