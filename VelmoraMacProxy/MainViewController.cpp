#include "VelmoraMacProxy/MainViewController.h"

#include "VelmoraMacProxy/AgentState.h"
#include "VelmoraMacProxy/HostLog.h"

#include <array>
#include <charconv>
#include <chrono>
#include <string>

namespace velmora::host {
namespace {

// Above disconnected (1) counts as active, also values the system may add later.
bool isVPNActive(platform::VPNStatus status) {
  return static_cast<std::int64_t>(status) >
         static_cast<std::int64_t>(platform::VPNStatus::disconnected);
}

// A number of seconds as the log shows it: shortest form, and always a fractional part
// ("300.0").
std::string secondsText(double seconds) {
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
  std::string text(buffer.data(), result.ptr);
  if (text.find_first_of(".eEna") == std::string::npos) {
    text += ".0";
  }
  return text;
}

} // namespace

std::shared_ptr<MainViewController> MainViewController::create(const HostEnvironment& environment) {
  return std::shared_ptr<MainViewController>(new MainViewController(environment));
}

MainViewController::MainViewController(const HostEnvironment& environment)
    : environment_(environment), seActivator_(SystemExtensionActivator::create(
                                     environment.systemExtensionManager, environment.mainQueue)),
      dnsActivator_(
          DNSProxyActivator::create(environment.dnsProxyManager, environment.currentHost)) {}

MainViewController::~MainViewController() {
  vpnTimeLimit_.cancel();
  removeVPNObserver();
}

std::shared_ptr<MainViewController>
MainViewController::awaiting(const std::weak_ptr<MainViewController>& weak, Phase phase) {
  auto self = weak.lock();
  return self && self->phase_ == phase ? self : nullptr;
}

void MainViewController::view() {
  if (phase_ != Phase::viewNotLoaded) {
    return;
  }
  loadView();
  viewDidLoad();
}

void MainViewController::loadView() {
  // A background program: the view is never shown, so there is nothing to build here.
}

void MainViewController::viewDidLoad() {
  loadToken();
  if (dnsToken_ == 0) {
    // Two texts on purpose: NSLog and the logger have always said it differently.
    nsLog("Velmora: token is 0, skipping activation ❌");
    log::MainLogger::shared().log("Velmora: token is missing, skipping activation ❌");
    phase_ = Phase::idle;
    return;
  }
  startupActivation();
}

void MainViewController::loadToken() {
  const TokenLoad load =
      loadAgentStateToken(environment_.agentStatePath, environment_.propertyListReader);
  dnsToken_ = load.token;
  nsLog(tokenLoadMessage(load.outcome));
}

void MainViewController::startupActivation() {
  nsLogAndLogger("Velmora: startupActivation — checking current state");
  phase_ = Phase::requestingExtension;
  seActivator_->activate([weak = weak_from_this()](bool ready) {
    if (const auto self = awaiting(weak, Phase::requestingExtension)) {
      self->extensionActivated(ready);
    }
  });
}

void MainViewController::extensionActivated(bool ready) {
  if (!ready) {
    // Not asked again in this launch: relaunching is the retry.
    nsLogAndLogger("Velmora: SE activation failed at startup ❌");
    phase_ = Phase::idle;
    return;
  }
  nsLog("Velmora: SE ready, checking DNS config state");
  phase_ = Phase::checkingConfiguration;
  dnsActivator_->loadCurrentState([weak = weak_from_this()](bool enabled) {
    if (const auto self = awaiting(weak, Phase::checkingConfiguration)) {
      self->configurationChecked(enabled);
    }
  });
}

void MainViewController::configurationChecked(bool enabled) {
  if (enabled) {
    // "after reboot" whatever left it enabled: these texts are what log searches match.
    nsLogAndLogger("Velmora: config exists, re-activating DNS after reboot");
    activateDNSOnly();
  } else {
    waitForVPNDisconnectThenActivate();
  }
}

void MainViewController::activateDNSOnly() {
  phase_ = Phase::reenabling;
  dnsActivator_->activateDNSProxy(dnsToken_, [weak = weak_from_this()](bool success) {
    const auto self = awaiting(weak, Phase::reenabling);
    if (!self) {
      return;
    }
    if (success) {
      nsLogAndLogger("Velmora: DNS Proxy re-activated after reboot ✅");
      self->phase_ = Phase::active;
      return;
    }
    nsLogAndLogger("Velmora: DNS-only activation failed, falling back");
    self->waitForVPNDisconnectThenActivate();
  });
}

void MainViewController::fullActivation() {
  nsLogAndLogger("Velmora: fullActivation — DNS Proxy");
  phase_ = Phase::fullActivation;
  dnsActivator_->activateDNSProxy(dnsToken_, [weak = weak_from_this()](bool success) {
    const auto self = awaiting(weak, Phase::fullActivation);
    if (!self) {
      return;
    }
    // The activator has logged the cause of a failure; there is no retry in this launch.
    if (success) {
      nsLogAndLogger("Velmora: DNS Proxy activated: success");
    }
    self->phase_ = success ? Phase::active : Phase::idle;
  });
}

void MainViewController::waitForVPNDisconnectThenActivate() {
  phase_ = Phase::checkingVPN;
  environment_.vpnManager.loadFromPreferences(
      [weak = weak_from_this()](const std::optional<platform::Error>&) {
        // A failed load is not examined: the status is read and acted upon regardless.
        if (const auto self = awaiting(weak, Phase::checkingVPN)) {
          self->vpnChecked();
        }
      });
}

void MainViewController::vpnChecked() {
  const platform::VPNStatus status = environment_.vpnManager.connectionStatus();
  nsLogAndLogger("Velmora: checking VPN state");
  if (isVPNActive(status)) {
    nsLogAndLogger("Velmora: VPN is active, waiting for disconnect...");
    observeVPNDisconnect();
  } else {
    nsLog("Velmora: VPN not active, activating immediately");
    fullActivation();
  }
}

void MainViewController::observeVPNDisconnect() {
  phase_ = Phase::waitingForVPN;
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(vpnActivationTimeout_));
  vpnTimeLimit_ = environment_.mainQueue.scheduleTask(timeout, [weak = weak_from_this()] {
    if (const auto self = awaiting(weak, Phase::waitingForVPN)) {
      self->vpnTimeLimitReached();
    }
  });
  vpnObserver_ = environment_.notificationCenter.addObserver(
      platform::vpnStatusDidChangeNotification, environment_.mainQueue, [weak = weak_from_this()] {
        if (const auto self = awaiting(weak, Phase::waitingForVPN)) {
          // The notification carries nothing used: the status is read anew.
          self->vpnStatusChanged(self->environment_.vpnManager.connectionStatus());
        }
      });
  // A change between the first reading and the registration was announced to no one.
  if (const platform::VPNStatus status = environment_.vpnManager.connectionStatus();
      !isVPNActive(status)) {
    vpnStatusChanged(status);
  }
}

void MainViewController::vpnStatusChanged(platform::VPNStatus status) {
  nsLogAndLogger("Velmora: VPN status changed: " +
                 std::to_string(static_cast<std::int64_t>(status)));
  if (isVPNActive(status)) {
    return;
  }
  vpnTimeLimit_.cancel();
  removeVPNObserver();
  nsLogAndLogger("Velmora: VPN disconnected, activating DNS Proxy now");
  fullActivation();
}

void MainViewController::vpnTimeLimitReached() {
  // NSLog shows the limit, the logger line does not: both texts are what people grep for.
  nsLog("Velmora: VPN disconnect timeout reached (" + secondsText(vpnActivationTimeout_) +
        "s), forcing activation");
  log::MainLogger::shared().log("Velmora: VPN disconnect timeout reached, forcing activation");
  removeVPNObserver();
  fullActivation();
}

void MainViewController::removeVPNObserver() {
  if (vpnObserver_) {
    environment_.notificationCenter.removeObserver(*vpnObserver_);
    vpnObserver_.reset();
  }
}

void MainViewController::shutdown() {
  // First, so that nothing still on its way (an extension or activation outcome, a status
  // change, the time limit) can start or finish an activation after the disable request.
  phase_ = Phase::quitting;
  vpnTimeLimit_.cancel();
  removeVPNObserver();
  dnsActivator_->deactivateDNSProxy([](bool success) {
    if (success) {
      nsLogAndLogger("Velmora: shutdown, DNS Proxy deactivated: success");
    }
  });
}

} // namespace velmora::host
