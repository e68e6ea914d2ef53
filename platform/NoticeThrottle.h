#pragma once

#include <atomic>

namespace velmora::platform {

// Lets a notice through at most once per `interval` seconds of a caller's clock, so a
// condition that lasts logs a line a minute rather than one per event. Any thread.
class NoticeThrottle {
public:
  explicit NoticeThrottle(double interval) noexcept : interval_(interval) {}

  // True when the notice is due at `now`; the caller then writes it.
  [[nodiscard]] bool take(double now) noexcept {
    double last = last_.load(std::memory_order_relaxed);
    if (!(now - last >= interval_)) {
      return false;
    }
    // Of callers racing for the same notice, one wins.
    return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

private:
  const double interval_;
  // Never let through yet: any first `now` is due.
  std::atomic<double> last_{-1e300};
};

} // namespace velmora::platform
