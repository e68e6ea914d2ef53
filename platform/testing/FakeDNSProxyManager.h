#pragma once

#include "platform/DNSProxyManager.h"
#include "platform/EventLoop.h"

#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmora::platform::testing {

// The system's DNS proxy preferences in memory. Loads and saves succeed unless a failure
// is scripted for them; their handlers are posted to the main queue, as the system
// answers later. With calls forbidden, any call fails the test.
class FakeDNSProxyManager final : public DNSProxyManager {
public:
  explicit FakeDNSProxyManager(EventLoop& mainQueue) : mainQueue_(mainQueue) {}

  void loadFromPreferences(CompletionHandler handler) override {
    record("load");
    std::optional<Error> error = next(loadOutcomes_);
    if (!error) {
      working_ = saved_;
    }
    mainQueue_.execute([handler = std::move(handler), error] { handler(error); });
  }
  void saveToPreferences(CompletionHandler handler) override {
    record(working_.enabled ? "save enabled" : "save disabled");
    std::optional<Error> error = next(saveOutcomes_);
    if (!error) {
      saved_ = working_;
    }
    mainQueue_.execute([handler = std::move(handler), error] { handler(error); });
  }
  [[nodiscard]] bool isEnabled() const override { return working_.enabled; }
  void setEnabled(bool enabled) override { working_.enabled = enabled; }
  [[nodiscard]] std::optional<DNSProxyProviderProtocol> providerProtocol() const override {
    return working_.providerProtocol;
  }
  void setProviderProtocol(DNSProxyProviderProtocol protocol) override {
    working_.providerProtocol = std::move(protocol);
  }

  // Script the outcomes of the coming loads and saves, in order; unscripted ones succeed.
  void failNextLoad(Error error) { loadOutcomes_.emplace_back(std::move(error)); }
  void succeedNextLoad() { loadOutcomes_.emplace_back(std::nullopt); }
  void failNextSave(Error error) { saveOutcomes_.emplace_back(std::move(error)); }
  void succeedNextSave() { saveOutcomes_.emplace_back(std::nullopt); }
  void forbidCalls() { callsAllowed_ = false; }

  // What the system keeps; tests may put a configuration there before a run.
  [[nodiscard]] const DNSProxyConfiguration& saved() const noexcept { return saved_; }
  void setSaved(DNSProxyConfiguration configuration) { saved_ = std::move(configuration); }
  // "load", "save enabled" or "save disabled" per call, in order.
  [[nodiscard]] const std::vector<std::string>& calls() const noexcept { return calls_; }

private:
  void record(std::string call) {
    if (!callsAllowed_) {
      ADD_FAILURE() << "unexpected DNS proxy manager call: " << call;
    }
    calls_.push_back(std::move(call));
  }
  static std::optional<Error> next(std::deque<std::optional<Error>>& outcomes) {
    if (outcomes.empty()) {
      return std::nullopt;
    }
    std::optional<Error> outcome = std::move(outcomes.front());
    outcomes.pop_front();
    return outcome;
  }

  EventLoop& mainQueue_;
  DNSProxyConfiguration saved_;
  DNSProxyConfiguration working_;
  std::deque<std::optional<Error>> loadOutcomes_;
  std::deque<std::optional<Error>> saveOutcomes_;
  std::vector<std::string> calls_;
  bool callsAllowed_ = true;
};

} // namespace velmora::platform::testing
