/*
 * Runs the proxy provider on Linux the way a system would. `start()` binds the interceptor and
 * connects the status publisher. It then wires either the fixed start options or a store watcher
 * to `apply()`, and arms the signal wait. `apply()` moves the provider between running and
 * stopped, installing the nftables redirect only after a start and removing it before a stop.
 * SIGHUP rereads the store, SIGUSR1 logs the status, and SIGINT or SIGTERM call `quit()`, which
 * stops everything and ends the main queue. Callbacks on the main queue hold a raw pointer to the
 * mode, so the mode must outlive that queue's run.
 */
#include "platform/linux/SystemExtensionMode.h"

#include "platform/UnifiedLog.h"

#include <csignal>
#include <string>

namespace velmora::platform {

std::variant<std::unique_ptr<SystemExtensionMode>, std::string>
SystemExtensionMode::start(Settings settings, std::shared_ptr<AsioEventLoop> mainQueue,
                           std::shared_ptr<NEDNSProxyProvider> provider) {
  // UDP answers use MSG_NOSIGNAL, but a closed TCP peer must never kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The constructor is private, so `std::make_unique` cannot reach it.
  std::unique_ptr<SystemExtensionMode> mode(new SystemExtensionMode(mainQueue, provider));
  auto interceptor = UDPFlowInterceptor::create(
      settings.listen,
      [provider](std::shared_ptr<UDPFlow> flow, const NWEndpoint& endpoint) {
        return provider->handleNewUDPFlow(std::move(flow), endpoint);
      },
      settings.interception);
  // On a bind failure the partly built mode is destroyed here; `watcher_` and `status_` are still
  // null, which the destructor checks before using them.
  if (auto* error = std::get_if<std::string>(&interceptor)) {
    return std::move(*error);
  }
  mode->interceptor_ = std::get<std::unique_ptr<UDPFlowInterceptor>>(std::move(interceptor));
  mode->redirectPort_ = settings.redirectPort;
  mode->providerStatus_ = std::move(settings.providerStatus);

  SystemExtensionMode* raw = mode.get(); // the mode outlives the main queue's run
  mode->status_ = StatusPublisher::start(std::move(settings.statusPath), mainQueue,
                                         [raw] { return raw->status(); });
  // With fixed options the first `apply` is only queued, so it runs once the main queue runs. No
  // store is watched, and SIGHUP then only logs.
  if (settings.fixedStartOptions) {
    mainQueue->execute(
        [raw, options = std::move(*settings.fixedStartOptions)] { raw->apply(options); });
  } else {
    // A store that cannot be used yet is no reason to end: the watcher starts the provider
    // once it can.
    mode->watcher_ = ConfigurationStoreWatcher::start(
        settings.storePath, settings.extensionIdentifier, mainQueue,
        [raw](const std::optional<PropertyDictionary>& startOptions) { raw->apply(startOptions); });
  }

  // Arms the first signal wait; the SIGHUP and SIGUSR1 branches rearm it each time, while the
  // other signals end the chain.
  mode->waitForSignal();
  return mode;
}

SystemExtensionMode::SystemExtensionMode(std::shared_ptr<AsioEventLoop> mainQueue,
                                         std::shared_ptr<NEDNSProxyProvider> provider)
    : mainQueue_(std::move(mainQueue)), provider_(std::move(provider)),
      signals_(mainQueue_->context(), SIGINT, SIGTERM, SIGHUP) {
  // SIGUSR1 joins the set so it is caught as a status request instead of taking its default action
  // of ending the process.
  signals_.add(SIGUSR1);
}

void SystemExtensionMode::waitForSignal() {
  signals_.async_wait([this](const std::error_code& error, int number) {
    // An error, such as the cancellation from the destructor, ends the wait chain without rearming
    // it.
    if (error) {
      return;
    }
    if (number == SIGHUP) {
      reload();
      waitForSignal();
    } else if (number == SIGUSR1) {
      status_->logStatusLine();
      waitForSignal();
    } else {
      quit();
    }
  });
}

void SystemExtensionMode::reload() {
  unifiedLog().write({"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Configuration"},
                     LogLevel::defaultLevel,
                     watcher_ ? "SIGHUP: reading the configuration store again"
                              : "SIGHUP: no configuration store to read (fixed token)");
  if (watcher_) {
    watcher_->checkNow();
  }
}

// The watcher and publisher go first so no further callbacks reach this object; then the signal
// wait is cancelled, and the redirect is removed before the listeners.
SystemExtensionMode::~SystemExtensionMode() {
  if (watcher_) {
    watcher_->cancel();
  }
  if (status_) {
    status_->stop();
  }
  std::error_code ignored;
  signals_.cancel(ignored);
  redirect_.reset();
  interceptor_.reset();
}

void SystemExtensionMode::apply(const std::optional<PropertyDictionary>& startOptions) {
  // Equal wishes change nothing: a store reread with unchanged start options leaves the provider
  // running. Changed options stop the old run before starting the new one.
  if (running_ == startOptions) {
    return;
  }
  if (running_) {
    stopProvider();
  }
  if (startOptions) {
    startProvider(*startOptions);
  }
  status_->refresh();
}

void SystemExtensionMode::startProvider(const PropertyDictionary& startOptions) {
  running_ = startOptions;
  // The start completion is ignored.
  provider_->startProxy(startOptions, [](std::optional<Error>) {});
  installRedirect();
}

void SystemExtensionMode::installRedirect() {
  if (!redirectPort_) {
    return;
  }
  auto installed = NftablesRedirect::install(*redirectPort_);
  if (auto* error = std::get_if<std::string>(&installed)) {
    // Serving without the redirect would look enabled and protect nothing.
    unifiedLog().write({"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Interception"},
                       LogLevel::error, *error);
    // Lets the caller of `redirectFailed()` tell this ending apart from a signal.
    redirectFailed_ = true;
    // `running_` was set before `installRedirect`, so `quit()` also stops the provider that was
    // just started.
    quit();
    return;
  }
  redirect_ = std::get<std::unique_ptr<NftablesRedirect>>(std::move(installed));
}

void SystemExtensionMode::stopProvider() {
  // Programs get their direct path back before the provider stops answering.
  redirect_.reset();
  running_.reset();
  provider_->stopProxy([] {});
  // The system ends a stopped provider's flows; the clients' next queries are offered anew.
  interceptor_->closeAllFlows();
}

void SystemExtensionMode::quit() {
  if (watcher_) {
    watcher_->cancel();
  }
  if (running_) {
    stopProvider();
  }
  // The drop counter is reported once, at shutdown; SIGUSR1 and the status file show it while
  // running.
  if (const auto dropped = interceptor_->droppedDatagrams(); dropped > 0) {
    unifiedLog().write(
        {"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Interception"}, LogLevel::defaultLevel,
        "datagrams dropped (flow queue full or oversized): " + std::to_string(dropped));
  }
  status_->stop();
  // Ends the main queue's run, which lets the owner return from it and destroy the mode.
  mainQueue_->stop();
}

StatusFields SystemExtensionMode::status() const {
  // Fixed fields come first, then the provider's own fields, then the drop count.
  StatusFields fields{{"proxy", running_ ? "running" : "stopped"},
                      {"interception", redirect_ ? "on" : "off"}};
  if (providerStatus_) {
    for (auto& field : providerStatus_()) {
      fields.push_back(std::move(field));
    }
  }
  fields.emplace_back("datagrams_dropped", std::to_string(interceptor_->droppedDatagrams()));
  return fields;
}

} // namespace velmora::platform
