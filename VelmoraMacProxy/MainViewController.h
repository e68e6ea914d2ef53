#pragma once

#include "VelmoraMacProxy/DNSProxyActivator.h"
#include "VelmoraMacProxy/HostEnvironment.h"
#include "VelmoraMacProxy/SystemExtensionActivator.h"
#include "platform/NotificationCenter.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::host {

// Owns the two activators and drives the start-up sequence:
//   token -> extension -> saved configuration enabled? -> re-enable
//                                                 \-> not (or re-enable failed) -> VPN wait ->
//                                                 enable
// and disables the configuration at quit. Main thread only.
class MainViewController final : public std::enable_shared_from_this<MainViewController> {
public:
  [[nodiscard]] static std::shared_ptr<MainViewController>
  create(const HostEnvironment& environment);
  // Ends a status watch still in place: its registration would outlive the controller.
  ~MainViewController();
  MainViewController(const MainViewController&) = delete;
  MainViewController& operator=(const MainViewController&) = delete;

  // Asks for the controller's view; the first call runs loadView, then viewDidLoad
  // (which loads the token and starts the activation sequence).
  void view();
  // Stops the VPN watch and requests the deactivation, without waiting for it.
  void shutdown();

  [[nodiscard]] std::uint32_t dnsTokenForTest() const noexcept { return dnsToken_; }
  [[nodiscard]] bool isObservingVPNForTest() const noexcept { return vpnObserver_.has_value(); }

private:
  explicit MainViewController(const HostEnvironment& environment);

  void loadView();
  void viewDidLoad();
  void loadToken();
  void startupActivation();
  void activateDNSOnly();
  void fullActivation();
  void waitForVPNDisconnectThenActivate();
  void observeVPNDisconnect();
  void removeVPNObserver();

  HostEnvironment environment_;
  bool viewLoaded_ = false;
  bool quitting_ = false;

  std::shared_ptr<SystemExtensionActivator> seActivator_;
  std::shared_ptr<DNSProxyActivator> dnsActivator_;
  std::uint32_t dnsToken_ = 0;
  std::optional<platform::NotificationCenter::Observer> vpnObserver_;
  const double vpnActivationTimeout_ = 300.0;
};

} // namespace velmora::host
