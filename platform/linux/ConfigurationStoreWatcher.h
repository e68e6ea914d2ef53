#pragma once

#include "platform/EventLoop.h"
#include "platform/PropertyValue.h"
#include "platform/TaskHandle.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora::platform {

// Follows the configuration store the way the system follows the saved DNS proxy
// configuration: while it holds an enabled configuration naming `extensionIdentifier`, the
// provider should run with the start options {"VendorData": providerConfiguration}.
// Checks the file about every `interval` on `queue` and reports each change of that wish.
class ConfigurationStoreWatcher : public std::enable_shared_from_this<ConfigurationStoreWatcher> {
public:
  // The start options the provider should run with, or nothing: it should be stopped.
  using StartOptions = std::optional<PropertyDictionary>;
  using Listener = std::function<void(const StartOptions&)>;

  // Reads the store on `queue` and reports it to `listener`, then keeps checking. A store
  // that cannot be used (unreadable, corrupt, refused) is logged and reported as stopped at
  // start, and later leaves the last state in force; a missing one is a disabled
  // configuration. Either way the file is still followed.
  [[nodiscard]] static std::shared_ptr<ConfigurationStoreWatcher>
  start(std::filesystem::path path, std::string extensionIdentifier,
        std::shared_ptr<EventLoop> queue, Listener listener,
        std::chrono::milliseconds interval = std::chrono::seconds(1));

  // Reads the store again at once, changed or not. Call on the queue.
  void checkNow();

  // Stops checking; no report follows.
  void cancel();

private:
  struct FileStamp {
    bool exists = false;
    std::uintmax_t inode = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::intmax_t size = 0;
    // The folder decides whether the store is trusted, so a change of its mode counts too.
    std::int64_t folderChangedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  ConfigurationStoreWatcher(std::filesystem::path path, std::string extensionIdentifier,
                            std::shared_ptr<EventLoop> queue, Listener listener,
                            std::chrono::milliseconds interval);

  [[nodiscard]] FileStamp stampNow() const;
  // Loads the store; the wish it holds, or the reason it cannot be read.
  [[nodiscard]] std::variant<StartOptions, std::string> read() const;
  void begin();
  void scheduleCheck();
  void check();
  void reread();

  const std::filesystem::path path_;
  const std::string extensionIdentifier_;
  const std::shared_ptr<EventLoop> queue_;
  const Listener listener_;
  const std::chrono::milliseconds interval_;
  const TaskHandle cancelled_ = TaskHandle::create();

  // Confined to the queue (after start).
  FileStamp lastStamp_;
  StartOptions lastWish_;
};

} // namespace velmora::platform
