#pragma once

#include <string_view>

namespace velmora::host {

// Bundle identifier of the DNS proxy system extension that the application carries.
inline constexpr std::string_view dnsProxyExtensionIdentifier =
    "com.velmora.agent.VelmoraMacProxy.dnsProxy";

} // namespace velmora::host
