/*
 * Keeps registrations in a map from observer id to a shared Registration, guarded by one mutex.
 * addObserver hands out ids counting up from 1; removeObserver clears the registration's active
 * flag and erases it. post collects the matching registrations under the lock, then, outside it,
 * posts one task per match to that registration's queue. Each task reads the flag before calling
 * back, so a removal also stops notifications already queued.
 */
#pragma once

#include "platform/NotificationCenter.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform {

// A notification centre within the process. post() may come from any thread; each
// callback runs on its own queue, and not at all once its registration was removed.
class DefaultNotificationCenter final : public NotificationCenter {
public:
  Observer addObserver(std::string_view name, EventLoop& queue, Callback callback) override {
    auto registration =
        std::make_shared<Registration>(std::string(name), queue, std::move(callback));
    const std::lock_guard lock(mutex_);
    const Observer observer = nextObserver_++;
    registrations_.emplace(observer, std::move(registration));
    return observer;
  }

  void removeObserver(Observer observer) override {
    const std::lock_guard lock(mutex_);
    if (const auto found = registrations_.find(observer); found != registrations_.end()) {
      // The flag is cleared before erasing because tasks that post already queued hold their own
      // shared_ptr to the registration; the release store pairs with the acquire load in the task.
      found->second->active.store(false, std::memory_order_release);
      registrations_.erase(found);
    }
  }

  // Delivers the notification `name` to every registration for it.
  void post(std::string_view name) {
    std::vector<std::shared_ptr<Registration>> receivers;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [observer, registration] : registrations_) {
        if (registration->name == name) {
          receivers.push_back(registration);
        }
      }
    }
    for (const auto& registration : receivers) {
      registration->queue.execute([registration] {
        if (registration->active.load(std::memory_order_acquire)) {
          registration->callback();
        }
      });
    }
  }

private:
  struct Registration {
    Registration(std::string notificationName, EventLoop& callbackQueue, Callback onNotification)
        : name(std::move(notificationName)), queue(callbackQueue),
          callback(std::move(onNotification)) {}
    const std::string name;
    EventLoop& queue;
    const Callback callback;
    std::atomic<bool> active{true};
  };

  std::mutex mutex_;
  // Starts at 1, so 0 is never handed out.
  Observer nextObserver_ = 1;
  std::map<Observer, std::shared_ptr<Registration>> registrations_;
};

} // namespace velmora::platform
