#pragma once

#include <cmath>
#include <optional>

namespace velmora::proxy {

// How many events a second have come lately: each event counts less as it ages, with a
// memory of `memorySeconds`, so a burst shows at once and fades within a few memories.
// Times are seconds on a monotonic clock. Not thread-safe.
class DecayingRate {
public:
  explicit DecayingRate(double memorySeconds) : memory_(memorySeconds) {}

  void note(double now) {
    recent_ = perSecond(now) * memory_ + 1;
    last_ = now;
  }

  [[nodiscard]] double perSecond(double now) const {
    if (!last_) {
      return 0;
    }
    return recent_ * std::exp(-(now - *last_) / memory_) / memory_;
  }

private:
  double memory_;
  double recent_ = 0;
  std::optional<double> last_;
};

} // namespace velmora::proxy
