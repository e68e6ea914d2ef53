#pragma once

#include "VelmoraMacProxy/DNSProxyExtension.h"
#include "platform/EventLoop.h"
#include "platform/SystemExtensionManager.h"

#include <functional>
#include <memory>
#include <string_view>

namespace velmora::host {

// Has the system activate the DNS proxy extension and turns the course of that request
// into one Boolean for the caller. Main thread only.
class SystemExtensionActivator final
    : public platform::SystemExtensionRequestDelegate,
      public std::enable_shared_from_this<SystemExtensionActivator> {
public:
  using Completion = std::function<void(bool)>;

  static constexpr std::string_view extensionIdentifier = dnsProxyExtensionIdentifier;

  // `manager` and `mainQueue` must outlive the activator.
  [[nodiscard]] static std::shared_ptr<SystemExtensionActivator>
  create(platform::SystemExtensionManager& manager, platform::EventLoop& mainQueue);

  // Submits an activation request. `completion` gets true when the extension is active
  // or will be after a restart, false when the request failed; it replaces (and drops)
  // the completion of a request still in flight. Waiting for the user's approval has
  // no time limit.
  void activate(Completion completion);

  void requestDidFinishWithResult(const platform::SystemExtensionRequest& request,
                                  platform::SystemExtensionRequestResult result) override;
  void requestDidFailWithError(const platform::SystemExtensionRequest& request,
                               const platform::Error& error) override;
  void requestNeedsUserApproval(const platform::SystemExtensionRequest& request) override;
  // Always replaces, without comparing versions.
  [[nodiscard]] platform::SystemExtensionReplacementAction
  actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                              const platform::SystemExtensionProperties& existing,
                              const platform::SystemExtensionProperties& replacement) override;

private:
  SystemExtensionActivator(platform::SystemExtensionManager& manager,
                           platform::EventLoop& mainQueue)
      : manager_(manager), mainQueue_(mainQueue) {}

  void complete(bool outcome);

  platform::SystemExtensionManager& manager_;
  platform::EventLoop& mainQueue_;
  Completion completion_;
};

} // namespace velmora::host
