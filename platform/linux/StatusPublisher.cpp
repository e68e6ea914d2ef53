#include "platform/linux/StatusPublisher.h"

#include "platform/UnifiedLog.h"

#include <ctime>
#include <unistd.h>

namespace velmora::platform {
namespace {

constexpr LogTarget statusLog{"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Status"};

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, size);
}

StatusFields identityFields() {
  const pid_t pid = ::getpid();
  return {{"pid", std::to_string(pid)},
          {"process_start", std::to_string(processStartTime(pid).value_or(0))},
          {"started_at", utcNow()}};
}

} // namespace

std::shared_ptr<StatusPublisher> StatusPublisher::start(std::filesystem::path path,
                                                        std::shared_ptr<EventLoop> mainQueue,
                                                        Compose compose) {
  auto publisher = std::shared_ptr<StatusPublisher>(
      new StatusPublisher(std::move(path), std::move(mainQueue), std::move(compose)));
  publisher->refresh();
  publisher->scheduleCheck();
  return publisher;
}

StatusPublisher::StatusPublisher(std::filesystem::path path, std::shared_ptr<EventLoop> mainQueue,
                                 Compose compose)
    : path_(std::move(path)), mainQueue_(std::move(mainQueue)), compose_(std::move(compose)),
      ownFields_(identityFields()), folderExisted_(std::filesystem::exists(path_.parent_path())),
      timer_(TaskHandle::create()) {}

StatusFields StatusPublisher::compose() const {
  StatusFields fields = ownFields_;
  for (auto& field : compose_()) {
    fields.push_back(std::move(field));
  }
  return fields;
}

void StatusPublisher::refresh() {
  if (path_.empty() || timer_.isCancelled()) {
    return;
  }
  std::string text = formatStatusFile(compose());
  if (text == written_) {
    return;
  }
  if (const auto error = replaceStatusFile(path_, text)) {
    if (!failing_) {
      unifiedLog().write(statusLog, LogLevel::error, "status file not written: " + *error);
    }
    failing_ = true;
    return;
  }
  failing_ = false;
  written_ = std::move(text);
}

void StatusPublisher::scheduleCheck() {
  mainQueue_->scheduleTask(interval, timer_.guard([weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->refresh();
      self->scheduleCheck();
    }
  }));
}

void StatusPublisher::logStatusLine() {
  std::string line = "STATUS";
  for (const auto& [key, value] : compose()) {
    if (key == "pid" || key == "process_start") {
      continue;
    }
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  unifiedLog().write(statusLog, LogLevel::defaultLevel, line);
}

void StatusPublisher::stop() {
  if (timer_.isCancelled()) {
    return;
  }
  timer_.cancel();
  if (!written_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    if (!folderExisted_) {
      std::filesystem::remove(path_.parent_path(), ignored); // only when empty
    }
  }
}

} // namespace velmora::platform
