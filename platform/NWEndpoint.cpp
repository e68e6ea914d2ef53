/*
 * Formats an endpoint as host:port, putting brackets around any host that contains a colon, as
 * IPv6 literals do.
 */
#include "platform/NWEndpoint.h"

namespace velmora::platform {

std::string NWEndpoint::description() const {
  const bool isIPv6 = host_.find(':') != std::string::npos;
  std::string text = isIPv6 ? "[" + host_ + "]" : host_;
  return text + ":" + std::to_string(port_);
}

} // namespace velmora::platform
