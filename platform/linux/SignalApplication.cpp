#include "platform/linux/SignalApplication.h"

#include <asio/signal_set.hpp>
#include <csignal>

namespace velmora::platform {

void SignalApplication::run(ApplicationDelegate& delegate) {
  // A hang-up (a closed terminal, a reload request) is no reason for the agent to end: it
  // has nothing to reload, and its default action would skip the quit steps.
  std::signal(SIGHUP, SIG_IGN);
  asio::signal_set quitSignals(mainLoop_->context(), SIGINT, SIGTERM);
  quitSignals.async_wait([this, &delegate, &quitSignals](const std::error_code& error, int) {
    if (error) {
      return;
    }
    delegate.applicationWillTerminate();
    mainLoop_->scheduleTask(quitGrace_, [this, &quitSignals] {
      // Back to the default action: a second signal now ends the process at once.
      std::error_code ignored;
      quitSignals.clear(ignored);
      quitSignals.cancel(ignored);
      mainLoop_->stop();
    });
  });
  mainLoop_->execute([&delegate] { delegate.applicationDidFinishLaunching(); });
  mainLoop_->run();
}

} // namespace velmora::platform
