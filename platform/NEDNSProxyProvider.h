#pragma once

#include "platform/Error.h"
#include "platform/NWEndpoint.h"
#include "platform/PropertyValue.h"
#include "platform/UDPFlow.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmora::platform {

// What the system calls on a DNS proxy provider: start, stop and the UDP flow entry. The
// system may call these on any thread, several flows at once.
class NEDNSProxyProvider {
public:
  using StartCompletion = std::function<void(std::optional<Error>)>;
  using StopCompletion = std::function<void()>;

  virtual ~NEDNSProxyProvider() = default;

  // The proxy counts as started once `completionHandler` is called with no error.
  virtual void startProxy(std::optional<PropertyDictionary> options,
                          StartCompletion completionHandler) = 0;
  virtual void stopProxy(StopCompletion completionHandler) = 0;
  // True takes the flow; false leaves it to the system.
  virtual bool handleNewUDPFlow(std::shared_ptr<UDPFlow> flow,
                                const NWEndpoint& initialRemoteFlowEndpoint) = 0;
};

} // namespace velmora::platform
