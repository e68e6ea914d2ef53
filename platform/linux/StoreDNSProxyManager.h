#pragma once

#include "platform/DNSProxyManager.h"
#include "platform/EventLoop.h"

#include <filesystem>

namespace velmora::platform {

// The DNS proxy preferences of a Linux run: the configuration store file, read and written
// at once, with the handlers answering on the main queue as the system's would.
class StoreDNSProxyManager final : public DNSProxyManager {
public:
  // `mainQueue` must outlive the manager.
  StoreDNSProxyManager(std::filesystem::path storePath, EventLoop& mainQueue)
      : storePath_(std::move(storePath)), mainQueue_(mainQueue) {}

  void loadFromPreferences(CompletionHandler handler) override;
  void saveToPreferences(CompletionHandler handler) override;

  [[nodiscard]] bool isEnabled() const override { return working_.enabled; }
  void setEnabled(bool enabled) override { working_.enabled = enabled; }
  [[nodiscard]] std::optional<DNSProxyProviderProtocol> providerProtocol() const override {
    return working_.providerProtocol;
  }
  void setProviderProtocol(DNSProxyProviderProtocol protocol) override {
    working_.providerProtocol = std::move(protocol);
  }

private:
  std::filesystem::path storePath_;
  EventLoop& mainQueue_;
  DNSProxyConfiguration working_;
};

} // namespace velmora::platform
