#pragma once

#include <string>

namespace velmora::platform {

// Whether the IP address literal `host` is a loopback address (127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6), which only this machine can reach. Wildcards and
// anything that is not a literal are not.
[[nodiscard]] bool isLoopbackAddress(const std::string& host);

} // namespace velmora::platform
