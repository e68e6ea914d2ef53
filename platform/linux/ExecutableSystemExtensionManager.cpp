/*
 * Treats the extension as installed when its executable exists as a regular file that may be
 * executed. Each request is answered asynchronously on the request's own queue through its
 * delegate.
 */
#include "platform/linux/ExecutableSystemExtensionManager.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// stat follows links, so a link to an executable regular file counts. access checks execute
// permission with the real user and group IDs.
bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::filesystem::path ExecutableSystemExtensionManager::defaultExtensionPath() {
  std::error_code error;
  // /proc/self/exe links to the running program; if it cannot be read, the path is looked up under
  // ".".
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(".") : self.parent_path()) / "velmora-dnsproxy";
}

void ExecutableSystemExtensionManager::submitRequest(
    std::shared_ptr<SystemExtensionRequest> request) {
  // The check happens at submission, not when the delegate is finally called.
  const bool installed = isExecutableFile(extensionExecutable_);
  std::string description = "The system extension " + request->identifier() + " (" +
                            extensionExecutable_.string() + ") was not found or is not executable";
  EventLoop& queue = request->queue();
  // The lambda owns the request until the answer is delivered. With no delegate left, the answer
  // is dropped.
  queue.execute([request = std::move(request), installed, description = std::move(description)] {
    const auto delegate = request->delegate();
    if (!delegate) {
      return;
    }
    if (installed) {
      delegate->requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
    } else {
      delegate->requestDidFailWithError(
          *request, Error{std::string(systemExtensionErrorDomain),
                          static_cast<std::int64_t>(SystemExtensionErrorCode::extensionNotFound),
                          description});
    }
  });
}

} // namespace velmora::platform
