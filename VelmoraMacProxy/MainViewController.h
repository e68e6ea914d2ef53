#pragma once

#include "VelmoraMacProxy/DNSProxyActivator.h"
#include "VelmoraMacProxy/HostEnvironment.h"
#include "VelmoraMacProxy/SystemExtensionActivator.h"
#include "platform/NotificationCenter.h"
#include "platform/TaskHandle.h"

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
  // Where the start-up sequence stands. Each completion is acted on only in the phase that
  // awaits it, so whatever arrives after the quit, or late, moves nothing on.
  enum class Phase {
    viewNotLoaded,
    requestingExtension,   // also while the user has not yet approved the extension
    checkingConfiguration, // is an enabled configuration saved?
    reenabling,            // saving the saved configuration enabled again
    checkingVPN,           // loading the VPN preferences
    waitingForVPN,         // status watch in place, time limit scheduled
    fullActivation,
    active,   // an activation succeeded; nothing more until quit
    idle,     // token missing, extension refused or full activation failed
    quitting, // the disable is requested; nothing may enable again
  };

  [[nodiscard]] static std::shared_ptr<MainViewController>
  create(const HostEnvironment& environment);
  // Ends a status watch still in place: its registration would outlive the controller.
  ~MainViewController();
  MainViewController(const MainViewController&) = delete;
  MainViewController& operator=(const MainViewController&) = delete;

  // Asks for the controller's view; the first call runs loadView, then viewDidLoad
  // (which loads the token and starts the activation sequence).
  void view();
  // Stops the VPN watch and its time limit and requests the deactivation, without
  // waiting for it.
  void shutdown();

  [[nodiscard]] std::uint32_t dnsTokenForTest() const noexcept { return dnsToken_; }
  [[nodiscard]] bool isObservingVPNForTest() const noexcept { return vpnObserver_.has_value(); }
  [[nodiscard]] Phase phaseForTest() const noexcept { return phase_; }

private:
  explicit MainViewController(const HostEnvironment& environment);

  // The controller alive behind `weak`, when it is still in `phase`; otherwise null.
  [[nodiscard]] static std::shared_ptr<MainViewController>
  awaiting(const std::weak_ptr<MainViewController>& weak, Phase phase);

  // loadView and viewDidLoad keep the names of the system's view life cycle: the macOS
  // build is called through them.
  void loadView();
  void viewDidLoad();
  void loadToken();
  void startupActivation();
  void extensionActivated(bool ready);
  void configurationChecked(bool enabled);
  void activateDNSOnly();
  void fullActivation();
  void waitForVPNDisconnectThenActivate();
  void vpnChecked();
  void observeVPNDisconnect();
  void vpnStatusChanged(platform::VPNStatus status);
  void vpnTimeLimitReached();
  void removeVPNObserver();

  HostEnvironment environment_;
  Phase phase_ = Phase::viewNotLoaded;

  std::shared_ptr<SystemExtensionActivator> seActivator_;
  std::shared_ptr<DNSProxyActivator> dnsActivator_;
  std::uint32_t dnsToken_ = 0;
  std::optional<platform::NotificationCenter::Observer> vpnObserver_;
  // The VPN wait's time limit; the status watch and the quit cancel it.
  platform::TaskHandle vpnTimeLimit_;
  const double vpnActivationTimeout_ = 300.0;
};

} // namespace velmora::host
