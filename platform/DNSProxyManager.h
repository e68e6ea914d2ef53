#pragma once

#include "platform/DNSProxyConfiguration.h"
#include "platform/Error.h"

#include <functional>
#include <optional>

namespace velmora::platform {

// The application's handle on its DNS proxy configuration in the system's preferences
// (NEDNSProxyManager). Its properties are a working copy: load replaces them with what
// is saved, save stores them. Used on the main thread only.
class DNSProxyManager {
public:
  // Called once, on the main queue, with the error when the operation failed.
  using CompletionHandler = std::function<void(std::optional<Error>)>;

  virtual ~DNSProxyManager() = default;

  // Makes the properties reflect the saved configuration (empty and disabled when none
  // was saved); on failure they stay as they were.
  virtual void loadFromPreferences(CompletionHandler handler) = 0;
  // Stores the current properties as the saved configuration.
  virtual void saveToPreferences(CompletionHandler handler) = 0;

  [[nodiscard]] virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  [[nodiscard]] virtual std::optional<DNSProxyProviderProtocol> providerProtocol() const = 0;
  virtual void setProviderProtocol(DNSProxyProviderProtocol protocol) = 0;
};

} // namespace velmora::platform
