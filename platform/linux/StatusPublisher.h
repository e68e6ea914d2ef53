#pragma once

#include "platform/EventLoop.h"
#include "platform/TaskHandle.h"
#include "platform/linux/StatusFile.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

// Keeps the process's status file current: written at start, then replaced about once a
// second while what it says changes, and removed at stop. The file begins with who wrote
// it (pid, process_start, started_at), so a reader can tell a live writer from a dead one.
// Everything runs on the main queue.
class StatusPublisher : public std::enable_shared_from_this<StatusPublisher> {
public:
  // The rest of the status, composed anew for every check.
  using Compose = std::function<StatusFields()>;

  static constexpr std::chrono::nanoseconds interval = std::chrono::seconds(1);

  // Writes the file now and arranges the checks. A file that cannot be written is logged
  // (once until it works again) and never stops the process.
  [[nodiscard]] static std::shared_ptr<StatusPublisher>
  start(std::filesystem::path path, std::shared_ptr<EventLoop> mainQueue, Compose compose);

  // Writes at once if anything changed (a state change need not wait for the next check).
  void refresh();
  // Logs the whole status as one line, at the default level.
  void logStatusLine();
  // Ends the checks and removes the file: the process is going away.
  void stop();

private:
  StatusPublisher(std::filesystem::path path, std::shared_ptr<EventLoop> mainQueue,
                  Compose compose);

  [[nodiscard]] StatusFields compose() const;
  void scheduleCheck();

  const std::filesystem::path path_;
  const std::shared_ptr<EventLoop> mainQueue_;
  const Compose compose_;
  const StatusFields ownFields_;
  // A folder made for the file goes with it (no empty /run/velmora left after a manual run).
  const bool folderExisted_;
  TaskHandle timer_;
  std::string written_;
  bool failing_ = false;
};

} // namespace velmora::platform
