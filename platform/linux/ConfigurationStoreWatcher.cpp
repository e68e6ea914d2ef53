/*
 * Polls the configuration store on an EventLoop and tells the listener whenever the start options
 * it implies change. start builds the watcher and queues begin, which reads the store and reports
 * once, followed by a chain of checks that each reschedule themselves. Each check compares a
 * stat-based stamp of the file and its folder with the last one and reloads only on a difference.
 * reread reports only when the new options differ from lastWish_. Queued tasks hold only weak
 * pointers and are wrapped by cancelled_.guard, so the chain ends when the watcher is gone, or, as
 * its header states, when cancel() is called.
 */
#include "platform/linux/ConfigurationStoreWatcher.h"

#include "platform/UnifiedLog.h"
#include "platform/linux/ConfigurationStore.h"

#include <sys/stat.h>

namespace velmora::platform {
namespace {

constexpr LogTarget watcherTarget{"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Configuration"};

// For example, tv_sec 2 and tv_nsec 5 give 2000000005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

std::shared_ptr<ConfigurationStoreWatcher>
ConfigurationStoreWatcher::start(std::filesystem::path path, std::string extensionIdentifier,
                                 std::shared_ptr<EventLoop> queue, Listener listener,
                                 std::chrono::milliseconds interval) {
  // The object is built with new because the constructor is private, which std::make_shared cannot
  // reach.
  std::shared_ptr<ConfigurationStoreWatcher> watcher(
      new ConfigurationStoreWatcher(std::move(path), std::move(extensionIdentifier),
                                    std::move(queue), std::move(listener), interval));
  // weak_from_this works here because the shared_ptr above already owns the watcher. The queued
  // task holds only a weak pointer, so it does not keep the watcher alive.
  watcher->queue_->execute(watcher->cancelled_.guard([weak = watcher->weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->begin();
      self->scheduleCheck();
    }
  }));
  return watcher;
}

ConfigurationStoreWatcher::ConfigurationStoreWatcher(std::filesystem::path path,
                                                     std::string extensionIdentifier,
                                                     std::shared_ptr<EventLoop> queue,
                                                     Listener listener,
                                                     std::chrono::milliseconds interval)
    : path_(std::move(path)), extensionIdentifier_(std::move(extensionIdentifier)),
      queue_(std::move(queue)), listener_(std::move(listener)), interval_(interval) {}

void ConfigurationStoreWatcher::cancel() {
  cancelled_.cancel();
}

void ConfigurationStoreWatcher::checkNow() {
  // Recording the stamp first keeps the next periodic check from reloading again for the same
  // change.
  lastStamp_ = stampNow();
  reread();
}

// lstat stamps a link itself, matching load, which does not follow links. A missing file gives
// exists false with only the folder time, so creating or deleting the store changes the stamp. An
// unreadable folder counts as time 0.
ConfigurationStoreWatcher::FileStamp ConfigurationStoreWatcher::stampNow() const {
  struct stat folder {};
  const std::int64_t folderChanged =
      ::stat(path_.has_parent_path() ? path_.parent_path().c_str() : ".", &folder) == 0
          ? nanoseconds(folder.st_ctim)
          : 0;
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    return {.folderChangedNanoseconds = folderChanged};
  }
  return {true,
          static_cast<std::uintmax_t>(status.st_ino),
          nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim),
          static_cast<std::intmax_t>(status.st_size),
          folderChanged};
}

std::variant<ConfigurationStoreWatcher::StartOptions, std::string>
ConfigurationStoreWatcher::read() const {
  auto loaded = ConfigurationStore::load(path_);
  if (const auto* error = std::get_if<Error>(&loaded)) {
    return error->localizedDescription;
  }
  const auto& configuration = std::get<DNSProxyConfiguration>(loaded);
  // A disabled configuration, one with no provider protocol, or one naming another extension all
  // mean "stopped", expressed as empty StartOptions.
  if (!configuration.enabled || !configuration.providerProtocol ||
      configuration.providerProtocol->providerBundleIdentifier != extensionIdentifier_) {
    return StartOptions{};
  }
  // The provider configuration is handed over under the single key "VendorData".
  return StartOptions{
      PropertyDictionary{{"VendorData", {configuration.providerProtocol->providerConfiguration}}}};
}

void ConfigurationStoreWatcher::scheduleCheck() {
  (void)queue_->scheduleTask(interval_, cancelled_.guard([weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->check();
      self->scheduleCheck();
    }
  }));
}

void ConfigurationStoreWatcher::begin() {
  // The listener is called exactly once here, even when the store is unusable; lastWish_ is then
  // still empty, which means stopped.
  lastStamp_ = stampNow();
  auto wish = read();
  if (const auto* error = std::get_if<std::string>(&wish)) {
    unifiedLog().write(watcherTarget, LogLevel::error,
                       "configuration store not usable, staying stopped until it is: " + *error);
  } else {
    lastWish_ = std::get<StartOptions>(std::move(wish));
  }
  listener_(lastWish_);
}

void ConfigurationStoreWatcher::check() {
  const FileStamp stamp = stampNow();
  // All six stamp fields must match for the load to be skipped.
  if (stamp == lastStamp_) {
    return;
  }
  lastStamp_ = stamp;
  reread();
}

void ConfigurationStoreWatcher::reread() {
  auto wish = read();
  if (const auto* error = std::get_if<std::string>(&wish)) {
    unifiedLog().write(watcherTarget, LogLevel::error,
                       "configuration store not usable, keeping the current state: " + *error);
    return;
  }
  // An unusable store leaves lastWish_ as it is, so the state last reported stays in force.
  auto& startOptions = std::get<StartOptions>(wish);
  // The listener hears only real changes; a rewrite that yields the same options stays silent.
  if (startOptions != lastWish_) {
    lastWish_ = std::move(startOptions);
    listener_(lastWish_);
  }
}

} // namespace velmora::platform
