/*
 * Turns the course of one system extension activation request into a single Boolean for the stored
 * completion. activate keeps the completion and submits a request with the activator as its
 * delegate. The finish and failure callbacks both end in complete, which hands the outcome to the
 * completion at most once. An approval request only logs and leaves the completion waiting, and a
 * replacement is always accepted. Error codes of the system extension domain become fixed log
 * lines.
 */
#include "VelmoraMacProxy/SystemExtensionActivator.h"

#include "VelmoraMacProxy/HostLog.h"

namespace velmora::host {
namespace {

using platform::LogLevel;

constexpr platform::LogTarget logTarget{activatorLogSubsystem, "SystemExtensionActivator"};

void log(LogLevel level, std::string_view message) {
  platform::unifiedLog().write(logTarget, level, message);
}

// Any code outside the four named cases, including values the enum does not name, leaves the
// switch and gets the generic line.
std::string_view failureMessage(std::int64_t code) {
  using Code = platform::SystemExtensionErrorCode;
  switch (static_cast<Code>(code)) {
  case Code::extensionNotFound:
    return "SystemExtensionActivator - extensionNotFound";
  case Code::validationFailed:
    return "SystemExtensionActivator - validationFailed";
  case Code::forbiddenBySystemPolicy:
    return "SystemExtensionActivator - forbiddenBySystemPolicy";
  case Code::requestCanceled:
    return "SystemExtensionActivator - requestCanceled";
  }
  return "SystemExtensionActivator - other OSSystemExtensionError";
}

} // namespace

// The constructor is private, so make_shared cannot reach it. Owning the activator through a
// shared_ptr is what lets weak_from_this in activate return a usable pointer.
std::shared_ptr<SystemExtensionActivator>
SystemExtensionActivator::create(platform::SystemExtensionManager& manager,
                                 platform::EventLoop& mainQueue) {
  return std::shared_ptr<SystemExtensionActivator>(
      new SystemExtensionActivator(manager, mainQueue));
}

void SystemExtensionActivator::activate(Completion completion) {
  log(LogLevel::info, "Requesting activation for system extension");
  completion_ = std::move(completion);
  auto request = platform::SystemExtensionRequest::activationRequest(
      std::string(extensionIdentifier), mainQueue_);
  // Only a weak reference is handed over, so the pending request does not keep the activator
  // alive.
  request->setDelegate(weak_from_this());
  manager_.submitRequest(std::move(request));
}

void SystemExtensionActivator::requestDidFinishWithResult(
    const platform::SystemExtensionRequest& /*request*/,
    platform::SystemExtensionRequestResult result) {
  using Result = platform::SystemExtensionRequestResult;
  log(LogLevel::info, "SystemExtensionActivator - didFinishWithResult");
  // An activation that waits for a restart counts as success just like a completed one; every
  // other result reports false.
  if (result == Result::completed) {
    log(LogLevel::info, "SystemExtensionActivator - result: completed");
    complete(true);
  } else if (result == Result::willCompleteAfterReboot) {
    log(LogLevel::info, "SystemExtensionActivator - result: willCompleteAfterReboot");
    complete(true);
  } else {
    log(LogLevel::error, "SystemExtensionActivator - result: NOT completed");
    complete(false);
  }
}

void SystemExtensionActivator::requestDidFailWithError(
    const platform::SystemExtensionRequest& /*request*/, const platform::Error& error) {
  log(LogLevel::error, "SystemExtensionActivator - activation failed");
  // Errors from other domains get only the generic line before reporting false.
  if (error.domain == platform::systemExtensionErrorDomain) {
    log(LogLevel::error, "SystemExtensionActivator - OSSystemExtensionError");
    log(LogLevel::error, failureMessage(error.code));
  }
  complete(false);
}

void SystemExtensionActivator::requestNeedsUserApproval(
    const platform::SystemExtensionRequest& /*request*/) {
  // The completion stays stored: the system ends the request once the user has decided.
  // At error level on purpose: it is the line people look for when nothing happens.
  log(LogLevel::error, "System extension needs user approval");
}

platform::SystemExtensionReplacementAction SystemExtensionActivator::actionForReplacingExtension(
    const platform::SystemExtensionRequest& /*request*/,
    const platform::SystemExtensionProperties& /*existing*/,
    const platform::SystemExtensionProperties& /*replacement*/) {
  log(LogLevel::info, "Replacing system extension");
  return platform::SystemExtensionReplacementAction::replace;
}

void SystemExtensionActivator::complete(bool outcome) {
  // Taken out before the call, so that a completion which starts a new request keeps
  // that request's completion.
  Completion completion = std::exchange(completion_, nullptr);
  // Null when no request is waiting or when an earlier callback already completed it, so a second
  // finish or failure is dropped.
  if (completion) {
    completion(outcome);
  }
}

} // namespace velmora::host
