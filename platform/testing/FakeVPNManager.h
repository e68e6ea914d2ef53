#pragma once

#include "platform/DefaultNotificationCenter.h"
#include "platform/EventLoop.h"
#include "platform/VPNManager.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>

namespace velmora::platform::testing {

// A VPN whose status the test sets. changeStatus() also posts the status-change
// notification, as the system does. Loads succeed unless told otherwise and answer on
// the main queue. With calls forbidden, a load fails the test.
class FakeVPNManager final : public VPNManager {
public:
  FakeVPNManager(EventLoop& mainQueue, DefaultNotificationCenter& center)
      : mainQueue_(mainQueue), center_(center) {}

  void loadFromPreferences(CompletionHandler handler) override {
    if (!callsAllowed_) {
      ADD_FAILURE() << "unexpected VPN manager load";
    }
    ++loadCount_;
    mainQueue_.execute([handler = std::move(handler), error = loadError_] { handler(error); });
  }
  [[nodiscard]] VPNStatus connectionStatus() const override {
    const VPNStatus read = status_;
    if (changeAfterRead_) {
      // As if the VPN changed right after this reading, before anyone could watch.
      status_ = *std::exchange(changeAfterRead_, std::nullopt);
      center_.post(vpnStatusDidChangeNotification);
    }
    return read;
  }

  void setStatus(VPNStatus status) { status_ = status; }
  void changeStatus(VPNStatus status) {
    status_ = status;
    center_.post(vpnStatusDidChangeNotification);
  }
  // The next reading sees the current status; right after it the status becomes `status`.
  void changeStatusAfterNextRead(VPNStatus status) { changeAfterRead_ = status; }
  void failLoads(Error error) { loadError_ = std::move(error); }
  void forbidCalls() { callsAllowed_ = false; }
  [[nodiscard]] int loadCount() const noexcept { return loadCount_; }

private:
  EventLoop& mainQueue_;
  DefaultNotificationCenter& center_;
  mutable VPNStatus status_ = VPNStatus::invalid;
  mutable std::optional<VPNStatus> changeAfterRead_;
  std::optional<Error> loadError_;
  int loadCount_ = 0;
  bool callsAllowed_ = true;
};

} // namespace velmora::platform::testing
