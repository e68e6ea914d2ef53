#pragma once

#include "platform/ApplicationDelegate.h"
#include "platform/AsioEventLoop.h"

#include <chrono>
#include <memory>

namespace velmora::platform {

// The application main loop of a Linux run. The calling (main) thread runs `mainLoop` as
// the main queue; launch is reported once, and the first SIGINT or SIGTERM once as the
// coming quit; SIGHUP is ignored. The loop then runs on for `quitGrace` (the work the quit started:
// its loads, saves and their handlers need a few turns) and run() returns.
class SignalApplication {
public:
  explicit SignalApplication(std::shared_ptr<AsioEventLoop> mainLoop,
                             std::chrono::milliseconds quitGrace = std::chrono::milliseconds(300))
      : mainLoop_(std::move(mainLoop)), quitGrace_(quitGrace) {}

  // Blocks until the quit has been handled. `delegate` must outlive the call.
  void run(ApplicationDelegate& delegate);

private:
  std::shared_ptr<AsioEventLoop> mainLoop_;
  std::chrono::milliseconds quitGrace_;
};

} // namespace velmora::platform
