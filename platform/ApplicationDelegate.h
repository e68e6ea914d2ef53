#pragma once

namespace velmora::platform {

// What the application's main loop reports (NSApplicationDelegate), on the main thread.
class ApplicationDelegate {
public:
  virtual ~ApplicationDelegate() = default;
  // Once, when launching has finished.
  virtual void applicationDidFinishLaunching() = 0;
  // Once, when the application is about to quit; the process ends soon after.
  virtual void applicationWillTerminate() = 0;
  // Whether restorable state is encoded securely.
  [[nodiscard]] virtual bool applicationSupportsSecureRestorableState() const = 0;
};

} // namespace velmora::platform
