#pragma once

#include "platform/UnifiedLog.h"
#include "shared/MainLogger.h"

#include <string_view>

namespace velmora::host {

// The subsystem under which the activators file their unified-log entries.
inline constexpr std::string_view activatorLogSubsystem = "com.velmora.agent";

// NSLog: the text alone, at the default level.
inline void nsLog(std::string_view message) {
  platform::unifiedLog().writeNSLog(message);
}

// NSLog, then MainLogger with the same text.
inline void nsLogAndLogger(std::string_view message) {
  nsLog(message);
  log::MainLogger::shared().log(message);
}

} // namespace velmora::host
