#pragma once

#include "platform/Error.h"
#include "platform/EventLoop.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

// Domain of the errors the system-extension service reports.
inline constexpr std::string_view systemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// Codes of `systemExtensionErrorDomain` the application tells apart.
enum class SystemExtensionErrorCode : std::int64_t {
  extensionNotFound = 4,
  validationFailed = 9,
  forbiddenBySystemPolicy = 10,
  requestCanceled = 11,
};

// How a request ended. Values other than those named can arrive and mean "not done".
enum class SystemExtensionRequestResult : std::int64_t {
  completed = 0,
  willCompleteAfterReboot = 1,
};

// The answer to "an older or newer copy is installed: replace it?".
enum class SystemExtensionReplacementAction : std::int64_t { cancel = 0, replace = 1 };

// What the system knows of one copy of an extension.
struct SystemExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

class SystemExtensionRequest;

// Receives the course of one request, on the request's queue.
class SystemExtensionRequestDelegate {
public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual void requestDidFinishWithResult(const SystemExtensionRequest& request,
                                          SystemExtensionRequestResult result) = 0;
  virtual void requestDidFailWithError(const SystemExtensionRequest& request,
                                       const Error& error) = 0;
  virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
  [[nodiscard]] virtual SystemExtensionReplacementAction
  actionForReplacingExtension(const SystemExtensionRequest& request,
                              const SystemExtensionProperties& existing,
                              const SystemExtensionProperties& replacement) = 0;
};

// A request to activate one system extension (OSSystemExtensionRequest). Holds its
// delegate weakly, as the system does.
class SystemExtensionRequest {
public:
  // A request whose delegate calls arrive on `queue`, which must outlive the request.
  [[nodiscard]] static std::shared_ptr<SystemExtensionRequest>
  activationRequest(std::string extensionIdentifier, EventLoop& queue) {
    return std::shared_ptr<SystemExtensionRequest>(
        new SystemExtensionRequest(std::move(extensionIdentifier), queue));
  }

  void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  [[nodiscard]] std::shared_ptr<SystemExtensionRequestDelegate> delegate() const {
    return delegate_.lock();
  }
  [[nodiscard]] const std::string& identifier() const noexcept { return identifier_; }
  [[nodiscard]] EventLoop& queue() const noexcept { return queue_; }

private:
  SystemExtensionRequest(std::string identifier, EventLoop& queue)
      : identifier_(std::move(identifier)), queue_(queue) {}

  std::string identifier_;
  EventLoop& queue_;
  std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

// The system's installer of extensions (OSSystemExtensionManager).
class SystemExtensionManager {
public:
  virtual ~SystemExtensionManager() = default;
  // Installs or keeps the extension and activates it. The system may ask the delegate
  // about approval and replacement first, and ends every request with exactly one finish
  // or failure call; all calls arrive on the request's queue and find the delegate only
  // while it still exists.
  virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

} // namespace velmora::platform
