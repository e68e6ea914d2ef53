#pragma once

#include "dnsProxy/ProxyNotice.h"

namespace velmora::proxy {

// The provider's own token lines are info entries, hidden at the usual level; a missing
// token is worth seeing there, since every query then goes out with token 0.
inline void noticeMissingToken() {
  writeNotice(platform::LogLevel::defaultLevel,
              "no account token in the start options (missing or not a "
              "number): every query is sent with token 0");
}

} // namespace velmora::proxy
