/*
 * Holds the process's log as an atomic pointer: installUnifiedLog replaces it, and unifiedLog
 * falls back to the standard-error singleton while it is null.
 */
#include "platform/UnifiedLog.h"

#include "platform/StderrUnifiedLog.h"

#include <atomic>

namespace velmora::platform {
namespace {
std::atomic<UnifiedLog*> installedLog{nullptr};
} // namespace

UnifiedLog& unifiedLog() noexcept {
  UnifiedLog* log = installedLog.load(std::memory_order_acquire);
  return log != nullptr ? *log : StderrUnifiedLog::instance();
}

void installUnifiedLog(UnifiedLog* log) noexcept {
  installedLog.store(log, std::memory_order_release);
}

bool parseLogLevel(std::string_view text, LogLevel& level) noexcept {
  if (text == "debug") {
    level = LogLevel::debug;
  } else if (text == "info") {
    level = LogLevel::info;
  } else if (text == "default") {
    level = LogLevel::defaultLevel;
  } else if (text == "error") {
    level = LogLevel::error;
  } else {
    // "fault" is not accepted here even though LogLevel has it; `level` is left unchanged when
    // false is returned.
    return false;
  }
  return true;
}

} // namespace velmora::platform
