/*
 * Sends MainLogger's info and debug entries to the platform unified log under one fixed subsystem
 * and category. Each write first checks whether its level is enabled, so a disabled level costs
 * only that check. The two query methods ask the same log directly.
 */
#include "shared/MainLogger.h"

#include "platform/UnifiedLog.h"

namespace velmora::log {
namespace {
// Both programs file their lines here, so one filter shows both processes.
constexpr platform::LogTarget mainTarget{"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Velmora"};

// Looks up the log and asks about the level on every call; nothing is cached here.
void writeIfEnabled(platform::LogLevel level, std::string_view message) {
  platform::UnifiedLog& sink = platform::unifiedLog();
  if (sink.isEnabled(level)) {
    sink.write(mainTarget, level, message);
  }
}
} // namespace

const MainLogger& MainLogger::shared() noexcept {
  static const MainLogger instance;
  return instance;
}

void MainLogger::log(std::string_view message) const {
  writeIfEnabled(platform::LogLevel::info, message);
}

bool MainLogger::isInfoEnabled() const noexcept {
  return platform::unifiedLog().isEnabled(platform::LogLevel::info);
}

void MainLogger::debug(std::string_view message) const {
  writeIfEnabled(platform::LogLevel::debug, message);
}

bool MainLogger::isDebugEnabled() const noexcept {
  return platform::unifiedLog().isEnabled(platform::LogLevel::debug);
}

} // namespace velmora::log
