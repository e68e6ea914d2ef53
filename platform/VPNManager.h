#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velmora::platform {

// Connection status of the system's VPN (NEVPNStatus). Other values can arrive.
enum class VPNStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// Posted through the notification centre whenever the VPN status may have changed.
inline constexpr std::string_view vpnStatusDidChangeNotification =
    "NEVPNStatusDidChangeNotification";

// The system's VPN manager of this application (NEVPNManager). Main thread only.
class VPNManager {
public:
  // Called once, on the main queue, with the error when loading failed.
  using CompletionHandler = std::function<void(std::optional<Error>)>;

  virtual ~VPNManager() = default;
  // Brings the manager up to date; its connection reports the current status afterwards.
  virtual void loadFromPreferences(CompletionHandler handler) = 0;
  // The status of the manager's connection, read now.
  [[nodiscard]] virtual VPNStatus connectionStatus() const = 0;
};

} // namespace velmora::platform
