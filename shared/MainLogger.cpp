#include "shared/MainLogger.h"

#include "platform/UnifiedLog.h"

namespace velmora::log {
namespace {
// Both programs file their lines here, so one filter shows both processes.
constexpr platform::LogTarget mainTarget{"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Velmora"};
} // namespace

const MainLogger& MainLogger::shared() noexcept {
  static const MainLogger instance;
  return instance;
}

void MainLogger::log(std::string_view message) const {
  platform::UnifiedLog& sink = platform::unifiedLog();
  if (sink.isEnabled(platform::LogLevel::info)) {
    sink.write(mainTarget, platform::LogLevel::info, message);
  }
}

bool MainLogger::isInfoEnabled() const noexcept {
  return platform::unifiedLog().isEnabled(platform::LogLevel::info);
}

void MainLogger::debug(std::string_view message) const {
  platform::UnifiedLog& sink = platform::unifiedLog();
  if (sink.isEnabled(platform::LogLevel::debug)) {
    sink.write(mainTarget, platform::LogLevel::debug, message);
  }
}

bool MainLogger::isDebugEnabled() const noexcept {
  return platform::unifiedLog().isEnabled(platform::LogLevel::debug);
}

} // namespace velmora::log
