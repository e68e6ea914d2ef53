#pragma once

#include "platform/SystemExtensionManager.h"

#include <filesystem>

namespace velmora::platform {

// System extensions on Linux: the extension counts as installed and active when its
// executable is present and executable. Requests end on their queue with "completed",
// or fail with extensionNotFound (code 4) in the system-extension error domain.
class ExecutableSystemExtensionManager final : public SystemExtensionManager {
public:
  explicit ExecutableSystemExtensionManager(std::filesystem::path extensionExecutable)
      : extensionExecutable_(std::move(extensionExecutable)) {}

  // velmora-dnsproxy beside the running program's own executable.
  [[nodiscard]] static std::filesystem::path defaultExtensionPath();

  void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
  std::filesystem::path extensionExecutable_;
};

} // namespace velmora::platform
