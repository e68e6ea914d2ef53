#pragma once

#include "platform/CurrentHost.h"
#include "platform/DNSProxyManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::host {

// The application's only access to its DNS proxy configuration: reports whether it is
// enabled, saves it enabled with the account token, and saves it disabled. Main thread
// only; every outcome arrives through a completion, also on the main thread.
class DNSProxyActivator final : public std::enable_shared_from_this<DNSProxyActivator> {
public:
  using Completion = std::function<void(bool)>;

  // `manager` and `host` must outlive the activator.
  [[nodiscard]] static std::shared_ptr<DNSProxyActivator> create(platform::DNSProxyManager& manager,
                                                                 const platform::CurrentHost& host);

  // True when the saved configuration is enabled; false also when it cannot be loaded.
  void loadCurrentState(Completion completion);
  // Saves the configuration disabled, then enabled with a fresh provider protocol that
  // carries `token` and this computer's name. False when the second load or the final
  // save fails, or at once while another activation is running.
  void activateDNSProxy(std::uint32_t token, Completion completion);
  // Saves the configuration disabled, protocol untouched. False on a failed load or save.
  // Asked while an activation runs, it waits for the activation's step in flight, and that
  // activation then ends with false instead of saving enabled: the disable is the last save.
  void deactivateDNSProxy(Completion completion);

  // The settings handed to the provider: "token" (the number) and "deviceName".
  [[nodiscard]] static platform::PropertyDictionary providerConfiguration(std::uint32_t token,
                                                                          std::string deviceName);

private:
  DNSProxyActivator(platform::DNSProxyManager& manager, const platform::CurrentHost& host)
      : manager_(manager), host_(host) {}

  void enableWithToken(std::uint32_t token, Completion completion);
  // Ends the running activation with `outcome`, then starts the deactivations it held back.
  void finishActivation(const Completion& completion, bool outcome);
  // True (and the activation ended with false) when a deactivation waits for it.
  bool yieldsToDeactivation(const Completion& completion);
  void runDeactivation(Completion completion);

  platform::DNSProxyManager& manager_;
  const platform::CurrentHost& host_;
  bool isActivating_ = false;
  std::vector<Completion> deactivationsWaiting_;
};

} // namespace velmora::host
