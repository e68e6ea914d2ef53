/*
 * Drives the DNS proxy configuration through DNSProxyManager's asynchronous load and save calls.
 * Activation is a chain: load, save disabled, load again, set the provider protocol with token and
 * device name, then save enabled. Deactivation is a load followed by a save disabled.
 * isActivating_ and deactivationsWaiting_ are the shared state: a deactivation asked during an
 * activation is queued, the activation checks the queue before each step and ends with false, and
 * finishActivation then runs the queued deactivations.
 */
#include "VelmoraMacProxy/DNSProxyActivator.h"

#include "VelmoraMacProxy/DNSProxyExtension.h"
#include "VelmoraMacProxy/DeviceName.h"
#include "VelmoraMacProxy/HostLog.h"

#include <utility>

namespace velmora::host {
namespace {

using platform::LogLevel;

constexpr platform::LogTarget logTarget{activatorLogSubsystem, "DNSProxyActivator"};

void log(LogLevel level, std::string_view message) {
  platform::unifiedLog().write(logTarget, level, message);
}

void logError(std::string_view prefix, const platform::Error& error) {
  log(LogLevel::error, std::string(prefix) + error.localizedDescription);
}

} // namespace

std::shared_ptr<DNSProxyActivator> DNSProxyActivator::create(platform::DNSProxyManager& manager,
                                                             const platform::CurrentHost& host) {
  // A plain new because the constructor is private; it must be owned by a shared_ptr, since every
  // callback captures weak_from_this.
  return std::shared_ptr<DNSProxyActivator>(new DNSProxyActivator(manager, host));
}

platform::PropertyDictionary DNSProxyActivator::providerConfiguration(std::uint32_t token,
                                                                      std::string deviceName) {
  // A number made from the unsigned 32-bit token: every value fits the signed 64 bits
  // that a property-list integer holds.
  return {
      {"token", platform::PropertyValue{platform::Number{std::int64_t{token}}}},
      {"deviceName", platform::PropertyValue{std::move(deviceName)}},
  };
}

void DNSProxyActivator::loadCurrentState(Completion completion) {
  manager_.loadFromPreferences([weak = weak_from_this(), completion = std::move(completion)](
                                   const std::optional<platform::Error>& error) {
    // If the activator is gone, the completion still runs, with false.
    const auto self = weak.lock();
    if (!self) {
      completion(false);
      return;
    }
    // A load error counts as disabled, without reading isEnabled.
    const bool enabled = !error && self->manager_.isEnabled();
    log(LogLevel::info,
        std::string("Current DNS Proxy state: ") + (enabled ? "enabled" : "disabled"));
    completion(enabled);
  });
}

void DNSProxyActivator::activateDNSProxy(std::uint32_t token, Completion completion) {
  // The token is the account's secret: the log shows that one is used, never its value.
  log(LogLevel::info, "Activating DNS Proxy with token: <private>");
  // A second activation is refused at once with false rather than queued. The running one keeps
  // isActivating_ set until finishActivation.
  if (isActivating_) {
    log(LogLevel::error, "Activation already in progress");
    completion(false);
    return;
  }
  isActivating_ = true;

  // Load, then save disabled; neither outcome matters, the second load below decides.
  manager_.loadFromPreferences([weak = weak_from_this(), token, completion = std::move(completion)](
                                   const std::optional<platform::Error>&) mutable {
    const auto self = weak.lock();
    if (!self) {
      completion(false);
      return;
    }
    // Checked after each asynchronous step, because a deactivation may be asked while a load or
    // save is in flight.
    if (self->yieldsToDeactivation(completion)) {
      return;
    }
    // The disabled save's result is ignored; the chain goes on into enableWithToken either way.
    self->manager_.setEnabled(false);
    self->manager_.saveToPreferences([weak, token, completion = std::move(completion)](
                                         const std::optional<platform::Error>&) mutable {
      const auto owner = weak.lock();
      if (!owner) {
        completion(false);
        return;
      }
      if (owner->yieldsToDeactivation(completion)) {
        return;
      }
      owner->enableWithToken(token, std::move(completion));
    });
  });
}

void DNSProxyActivator::enableWithToken(std::uint32_t token, Completion completion) {
  manager_.loadFromPreferences([weak = weak_from_this(), token, completion = std::move(completion)](
                                   const std::optional<platform::Error>& loadError) mutable {
    const auto self = weak.lock();
    if (!self) {
      completion(false);
      return;
    }
    // Unlike the first load, a failure of this one ends the activation with false and clears
    // isActivating_.
    if (loadError) {
      logError("Failed to load preferences: ", *loadError);
      self->finishActivation(completion, false);
      return;
    }
    if (self->yieldsToDeactivation(completion)) {
      return;
    }
    // The protocol is rebuilt on each activation from the given token and the host's cleaned
    // device name.
    self->manager_.setProviderProtocol(
        platform::DNSProxyProviderProtocol{std::string(dnsProxyExtensionIdentifier),
                                           providerConfiguration(token, deviceName(self->host_))});
    self->manager_.setEnabled(true);
    self->manager_.saveToPreferences([weak, completion = std::move(completion)](
                                         const std::optional<platform::Error>& saveError) {
      const auto owner = weak.lock();
      if (!owner) {
        completion(false);
        return;
      }
      if (saveError) {
        logError("Failed to save DNS Proxy preferences: ", *saveError);
        owner->finishActivation(completion, false);
        return;
      }
      log(LogLevel::info, "✅ DNS Proxy configuration saved with token: <private>");
      owner->finishActivation(completion, true);
    });
  });
}

void DNSProxyActivator::finishActivation(const Completion& completion, bool outcome) {
  // Cleared before the completion runs, so a completion may start a new activation.
  isActivating_ = false;
  completion(outcome);
  // exchange empties the queue before any deactivation starts. Since isActivating_ is already
  // false, a deactivation asked meanwhile runs at once instead of being queued and lost.
  for (Completion& deactivation : std::exchange(deactivationsWaiting_, {})) {
    runDeactivation(std::move(deactivation));
  }
}

bool DNSProxyActivator::yieldsToDeactivation(const Completion& completion) {
  if (deactivationsWaiting_.empty()) {
    return false;
  }
  // Nothing enabled may be saved once a deactivation has been asked for (the quit).
  finishActivation(completion, false);
  return true;
}

void DNSProxyActivator::deactivateDNSProxy(Completion completion) {
  log(LogLevel::info, "Deactivating DNS Proxy");
  // Queued, not refused: the running activation will yield at its next step and then start this
  // one.
  if (isActivating_) {
    // Its load or save in flight ends first; a disable saved beside it could be overtaken.
    deactivationsWaiting_.push_back(std::move(completion));
    return;
  }
  runDeactivation(std::move(completion));
}

void DNSProxyActivator::runDeactivation(Completion completion) {
  manager_.loadFromPreferences([weak = weak_from_this(), completion = std::move(completion)](
                                   const std::optional<platform::Error>& loadError) mutable {
    const auto self = weak.lock();
    // Unlike the activation path, a vanished activator drops the completion without calling it.
    if (!self) {
      return;
    }
    if (loadError) {
      logError("Load failed: ", *loadError);
      completion(false);
      return;
    }
    // Only the enabled flag changes; the provider protocol saved earlier stays in the
    // configuration.
    self->manager_.setEnabled(false);
    self->manager_.saveToPreferences([weak, completion = std::move(completion)](
                                         const std::optional<platform::Error>& saveError) {
      if (!weak.lock()) {
        return;
      }
      if (saveError) {
        logError("Save failed: ", *saveError);
        completion(false);
        return;
      }
      log(LogLevel::info, "✅ DNS Proxy deactivated");
      completion(true);
    });
  });
}

} // namespace velmora::host
