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
  removeVPNObserver();
}

void MainViewController::view() {
  if (viewLoaded_) {
    return;
  }
  viewLoaded_ = true;
  loadView();
  viewDidLoad();
}

void MainViewController::loadView() {
  // A background program: the view is never shown, so there is nothing to build here.
}

void MainViewController::viewDidLoad() {
  loadToken();
  if (dnsToken_ == 0) {
    nsLog("Velmora: token is 0, skipping activation ❌");
    log::MainLogger::shared().log("Velmora: token is missing, skipping activation ❌");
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
  seActivator_->activate([weak = weak_from_this()](bool extensionReady) {
    const auto self = weak.lock();
    if (!self || self->quitting_) {
      return;
    }
    if (!extensionReady) {
      nsLogAndLogger("Velmora: SE activation failed at startup ❌");
      return;
    }
    nsLog("Velmora: SE ready, checking DNS config state");
    self->dnsActivator_->loadCurrentState([weak](bool enabled) {
      const auto controller = weak.lock();
      if (!controller || controller->quitting_) {
        return;
      }
      if (enabled) {
        nsLogAndLogger("Velmora: config exists, re-activating DNS after reboot");
        controller->activateDNSOnly();
      } else {
        controller->waitForVPNDisconnectThenActivate();
      }
    });
  });
}

void MainViewController::activateDNSOnly() {
  if (quitting_) {
    return;
  }
  dnsActivator_->activateDNSProxy(dnsToken_, [weak = weak_from_this()](bool success) {
    const auto self = weak.lock();
    if (!self) {
      return;
    }
    if (success) {
      nsLogAndLogger("Velmora: DNS Proxy re-activated after reboot ✅");
      return;
    }
    nsLogAndLogger("Velmora: DNS-only activation failed, falling back");
    self->waitForVPNDisconnectThenActivate();
  });
}

void MainViewController::fullActivation() {
  if (quitting_) {
    return;
  }
  nsLogAndLogger("Velmora: fullActivation — DNS Proxy");
  dnsActivator_->activateDNSProxy(dnsToken_, [weak = weak_from_this()](bool success) {
    // The activator has logged the cause of a failure; there is no retry in this launch.
    if (weak.lock() && success) {
      nsLogAndLogger("Velmora: DNS Proxy activated: success");
    }
  });
}

void MainViewController::waitForVPNDisconnectThenActivate() {
  if (quitting_) {
    return;
  }
  environment_.vpnManager.loadFromPreferences(
      [weak = weak_from_this()](const std::optional<platform::Error>&) {
        // A failed load is not examined: the status is read and acted upon regardless.
        const auto self = weak.lock();
        if (!self) {
          return;
        }
        const platform::VPNStatus status = self->environment_.vpnManager.connectionStatus();
        nsLogAndLogger("Velmora: checking VPN state");
        if (isVPNActive(status)) {
          nsLogAndLogger("Velmora: VPN is active, waiting for disconnect...");
          self->observeVPNDisconnect();
        } else {
          nsLog("Velmora: VPN not active, activating immediately");
          self->fullActivation();
        }
      });
}

void MainViewController::observeVPNDisconnect() {
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(vpnActivationTimeout_));
  const platform::TaskHandle timeLimit =
      environment_.mainQueue.scheduleTask(timeout, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->quitting_) {
          return;
        }
        nsLog("Velmora: VPN disconnect timeout reached (" +
              secondsText(self->vpnActivationTimeout_) + "s), forcing activation");
        log::MainLogger::shared().log(
            "Velmora: VPN disconnect timeout reached, forcing activation");
        self->removeVPNObserver();
        self->fullActivation();
      });

  vpnObserver_ = environment_.notificationCenter.addObserver(
      platform::vpnStatusDidChangeNotification, environment_.mainQueue,
      [weak = weak_from_this(), timeLimit] {
        const auto self = weak.lock();
        if (!self) {
          return;
        }
        const platform::VPNStatus status = self->environment_.vpnManager.connectionStatus();
        nsLogAndLogger("Velmora: VPN status changed: " +
                       std::to_string(static_cast<std::int64_t>(status)));
        if (isVPNActive(status)) {
          return;
        }
        timeLimit.cancel();
        self->removeVPNObserver();
        nsLogAndLogger("Velmora: VPN disconnected, activating DNS Proxy now");
        self->fullActivation();
      });
}

void MainViewController::removeVPNObserver() {
  if (vpnObserver_) {
    environment_.notificationCenter.removeObserver(*vpnObserver_);
    vpnObserver_.reset();
  }
}

void MainViewController::shutdown() {
  // First, so that no status change can start an activation any more. The process may
  // still run queued work before it ends (a pending time limit, a completion on its
  // way): `quitting_` keeps any of it from enabling the proxy after the disable request.
  quitting_ = true;
  removeVPNObserver();
  dnsActivator_->deactivateDNSProxy([](bool success) {
    if (success) {
      nsLogAndLogger("Velmora: shutdown, DNS Proxy deactivated: success");
    }
  });
}

} // namespace velmora::host
