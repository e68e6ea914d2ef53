#pragma once

#include "platform/UnifiedLog.h"

#include <string_view>

namespace velmora::proxy {

// An entry of the proxy's own, at a level of its choosing: for what must be seen at the usual
// level, where the per-query info lines are hidden.
inline void writeNotice(platform::LogLevel level, std::string_view message) {
  platform::unifiedLog().write({"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Velmora"}, level,
                               message);
}

} // namespace velmora::proxy
