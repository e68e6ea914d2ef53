#pragma once

#include "platform/PropertyValue.h"

#include <optional>
#include <string>

namespace velmora::platform {

// Which DNS proxy provider the system runs, and the settings handed to it at start.
struct DNSProxyProviderProtocol {
  std::string providerBundleIdentifier;
  PropertyDictionary providerConfiguration;
  friend bool operator==(const DNSProxyProviderProtocol&,
                         const DNSProxyProviderProtocol&) = default;
};

// The one DNS proxy configuration of the host application, as saved in the system's
// preferences. A configuration never saved is empty and disabled.
struct DNSProxyConfiguration {
  bool enabled = false;
  std::optional<DNSProxyProviderProtocol> providerProtocol;
  friend bool operator==(const DNSProxyConfiguration&, const DNSProxyConfiguration&) = default;
};

} // namespace velmora::platform
