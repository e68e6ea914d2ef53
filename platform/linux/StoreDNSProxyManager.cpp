/*
 * Loads and saves the working DNS proxy configuration through the configuration store file at
 * once, then reports the outcome by posting the handler to the main queue instead of calling it
 * directly.
 */
#include "platform/linux/StoreDNSProxyManager.h"

#include "platform/linux/ConfigurationStore.h"

namespace velmora::platform {

void StoreDNSProxyManager::loadFromPreferences(CompletionHandler handler) {
  std::optional<Error> error;
  auto loaded = ConfigurationStore::load(storePath_);
  if (auto* configuration = std::get_if<DNSProxyConfiguration>(&loaded)) {
    working_ = std::move(*configuration);
  } else {
    // When the load fails, `working_` keeps what it held before, and only the handler hears of the
    // error.
    error = std::get<Error>(std::move(loaded));
  }
  mainQueue_.execute([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

void StoreDNSProxyManager::saveToPreferences(CompletionHandler handler) {
  std::optional<Error> error = ConfigurationStore::save(storePath_, working_);
  mainQueue_.execute([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

} // namespace velmora::platform
