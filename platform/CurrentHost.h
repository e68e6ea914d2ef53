#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// The computer the program runs on (NSHost currentHost).
class CurrentHost {
public:
  virtual ~CurrentHost() = default;
  // The name people know the computer by, read now; nullopt when it has none.
  [[nodiscard]] virtual std::optional<std::string> localizedName() const = 0;
  // The computer's network host name (NSHost name), read now; nullopt when it has none.
  [[nodiscard]] virtual std::optional<std::string> hostName() const = 0;
};

} // namespace velmora::platform
