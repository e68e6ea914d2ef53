#pragma once

#include <mutex>
#include <utility>

namespace velmora::proxy {

// A value reachable only through its lock, so the type says which lock guards what:
//   auto locked = guarded.lock(); locked->flows.erase(id);
// The lock is held while `locked` lives; call no callback, logger or platform in that scope.
template <typename T> class Guarded {
public:
  // Access to the value for as long as this object lives.
  template <typename Value> class [[nodiscard]] Locked {
  public:
    Locked(std::mutex& mutex, Value& value) : lock_(mutex), value_(value) {}
    Value* operator->() const noexcept { return &value_; }
    Value& operator*() const noexcept { return value_; }

  private:
    std::lock_guard<std::mutex> lock_;
    Value& value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked<T> lock() { return Locked<T>(mutex_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

private:
  mutable std::mutex mutex_;
  T value_;
};

} // namespace velmora::proxy
