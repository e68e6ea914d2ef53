#pragma once

#include "VelmoraMacProxy/HostEnvironment.h"
#include "VelmoraMacProxy/MainViewController.h"
#include "platform/ApplicationDelegate.h"

#include <memory>

namespace velmora::host {

// The application's delegate: starts the view controller when launching has finished
// and has it disable the DNS proxy when the application quits. Main thread only.
class AppDelegate final : public platform::ApplicationDelegate {
public:
  explicit AppDelegate(HostEnvironment environment) : environment_(std::move(environment)) {}

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  [[nodiscard]] bool applicationSupportsSecureRestorableState() const override { return true; }

  // Absent until launching has finished.
  [[nodiscard]] const std::shared_ptr<MainViewController>& viewController() const noexcept {
    return viewController_;
  }

private:
  HostEnvironment environment_;
  std::shared_ptr<MainViewController> viewController_;
};

} // namespace velmora::host
