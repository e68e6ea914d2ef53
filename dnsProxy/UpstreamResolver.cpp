#include "dnsProxy/UpstreamResolver.h"

namespace velmora::proxy {

// The service's own addresses are not published; these documentation addresses stand in
// for them until replaced with --upstream.
std::vector<UpstreamResolver> defaultUpstreams() {
  return {
      {"2001:db8::53", true, upstreamPort},
      {"2001:db8::153", true, upstreamPort},
      {"192.0.2.53", false, upstreamPort},
      {"198.51.100.53", false, upstreamPort},
  };
}

std::string UpstreamResolver::description() const {
  return (isIPv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace velmora::proxy
