#pragma once

#include "platform/CurrentHost.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::host {

// No real computer name is longer; the configuration store stays far below its size limit.
inline constexpr std::size_t maximumDeviceNameSize = 255;

// `name` without control characters (C0 including NUL, DEL, C1) and without bytes that are
// not UTF-8, cut to at most maximumDeviceNameSize bytes at a character boundary.
[[nodiscard]] std::string cleanDeviceName(std::string_view name);

// The computer's name as the provider configuration carries it: its cleaned name, else its
// cleaned host name, else "Unknown".
[[nodiscard]] std::string deviceName(const platform::CurrentHost& host);

} // namespace velmora::host
