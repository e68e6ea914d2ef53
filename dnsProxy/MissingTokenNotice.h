#pragma once

#include "platform/UnifiedLog.h"

namespace velmora::proxy {

// The provider's own token lines are info entries, hidden at the usual level; a missing
// token is worth seeing there, since every query then goes out with token 0.
inline void noticeMissingToken() {
  platform::unifiedLog().write({"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Velmora"},
                               platform::LogLevel::defaultLevel,
                               "no account token in the start options (missing or not a "
                               "number): every query is sent with token 0");
}

} // namespace velmora::proxy
