#pragma once

#include "platform/AsioEventLoop.h"
#include "platform/NEDNSProxyProvider.h"
#include "platform/NWEndpoint.h"
#include "platform/PropertyValue.h"
#include "platform/linux/ConfigurationStoreWatcher.h"
#include "platform/linux/NftablesRedirect.h"
#include "platform/linux/StatusPublisher.h"
#include "platform/linux/UDPFlowInterceptor.h"

#include <asio/signal_set.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::platform {

// What the system does for a DNS proxy extension, on Linux: hands it the DNS flows of the
// listen addresses, starts and stops it as its configuration says (or at once, with fixed
// start options), reads the configuration again on SIGHUP, and stops it on SIGINT or
// SIGTERM, after which the main queue ends. With a redirect port, the machine's DNS is
// redirected to the listeners exactly while the provider runs: installed after it has
// started, removed before it stops. It keeps the status file while it runs and logs the
// status on SIGUSR1.
class SystemExtensionMode {
public:
  struct Settings {
    std::vector<NWEndpoint> listen;
    // Start at once with these and never stop before the signal; else follow the store.
    std::optional<PropertyDictionary> fixedStartOptions;
    std::filesystem::path storePath;
    std::string extensionIdentifier = "com.velmora.agent.VelmoraMacProxy.dnsProxy";
    UDPFlowInterceptor::Settings interception;
    std::optional<std::uint16_t> redirectPort;
    // Where the status file is kept; empty: none (SIGUSR1 still logs the status).
    std::filesystem::path statusPath;
    // The provider's part of the status: resolver and counters.
    StatusPublisher::Compose providerStatus;
  };

  // Listens and arranges the rest on `mainQueue`; the error says which address failed.
  // Call before other threads exist if signals matter.
  [[nodiscard]] static std::variant<std::unique_ptr<SystemExtensionMode>, std::string>
  start(Settings settings, std::shared_ptr<AsioEventLoop> mainQueue,
        std::shared_ptr<NEDNSProxyProvider> provider);

  ~SystemExtensionMode();
  SystemExtensionMode(const SystemExtensionMode&) = delete;
  SystemExtensionMode& operator=(const SystemExtensionMode&) = delete;

  [[nodiscard]] std::vector<NWEndpoint> boundEndpoints() const {
    return interceptor_->boundEndpoints();
  }

  // True when the redirect could not be installed, which ended the main queue.
  [[nodiscard]] bool redirectFailed() const { return redirectFailed_; }

private:
  SystemExtensionMode(std::shared_ptr<AsioEventLoop> mainQueue,
                      std::shared_ptr<NEDNSProxyProvider> provider);

  // On the main queue: brings the provider to the wished state.
  void apply(const std::optional<PropertyDictionary>& startOptions);
  void startProvider(const PropertyDictionary& startOptions);
  void stopProvider();
  void waitForSignal();
  void reload();
  void installRedirect();
  void quit();
  [[nodiscard]] StatusFields status() const;

  const std::shared_ptr<AsioEventLoop> mainQueue_;
  const std::shared_ptr<NEDNSProxyProvider> provider_;
  std::unique_ptr<UDPFlowInterceptor> interceptor_;
  std::shared_ptr<ConfigurationStoreWatcher> watcher_;
  StatusPublisher::Compose providerStatus_;
  std::shared_ptr<StatusPublisher> status_;
  asio::signal_set signals_;

  std::optional<std::uint16_t> redirectPort_;

  // Confined to the main queue.
  std::optional<PropertyDictionary> running_;
  std::unique_ptr<NftablesRedirect> redirect_;
  bool redirectFailed_ = false;
};

} // namespace velmora::platform
