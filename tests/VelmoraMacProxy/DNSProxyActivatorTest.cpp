/*
 * Drives DNSProxyActivator against a fake DNS proxy manager whose completions are queued on a
 * manual event loop, so each test decides when every load and save returns. The tests cover the
 * state query, the activation sequence (load, save disabled, load, save enabled), the handling of
 * token and device name, refusal of a second activation while one runs, failures at each step,
 * deactivation, and work still queued after the activator is released. Captured log entries are
 * checked for subsystem, category, level and exact text.
 */
#include "VelmoraMacProxy/DNSProxyActivator.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeCurrentHost.h"
#include "platform/testing/FakeDNSProxyManager.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using platform::DNSProxyConfiguration;
using platform::Error;
using platform::LogLevel;
using platform::Number;
using platform::PropertyValue;

// The token is above 2^31-1, so it survives only as a positive int64 in the saved configuration;
// its decimal digits must never appear in a log line.
constexpr std::uint32_t token = 3141592653;

// Builds the configuration an activation must leave: enabled, with the provider identifier and a
// map holding the token as a 64-bit integer and the device name.
DNSProxyConfiguration enabledConfiguration(std::uint32_t withToken, std::string deviceName) {
  return {true, platform::DNSProxyProviderProtocol{
                    "com.velmora.agent.VelmoraMacProxy.dnsProxy",
                    {{"token", PropertyValue{Number{std::int64_t{withToken}}}},
                     {"deviceName", PropertyValue{std::move(deviceName)}}}}};
}

class DNSProxyActivatorTest : public ::testing::Test {
protected:
  // A completion that records its outcome, checking that it runs on the main queue.
  DNSProxyActivator::Completion record() {
    // Outcomes are appended in the order completions run, and the tests compare them as whole
    // vectors, so both extra and missing completions fail the check.
    return [this](bool outcome) {
      EXPECT_TRUE(mainQueue_->inEventLoop());
      outcomes_.push_back(outcome);
    };
  }
  // Every captured entry must carry the activator's subsystem and category, so a line logged from
  // anywhere else fails the test.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.entries()) {
      EXPECT_EQ(entry.subsystem, "com.velmora.agent");
      EXPECT_EQ(entry.category, "DNSProxyActivator");
      texts.push_back(entry.message);
    }
    return texts;
  }
  [[nodiscard]] bool logged(LogLevel level, std::string_view message) const {
    for (const auto& entry : log_.entries()) {
      if (entry.level == level && entry.message == message) {
        return true;
      }
    }
    return false;
  }

  platform::testing::CapturingLogSink log_;
  std::shared_ptr<platform::testing::ManualEventLoop> mainQueue_ =
      platform::testing::ManualEventLoop::create();
  platform::testing::FakeDNSProxyManager manager_{*mainQueue_};
  platform::testing::FakeCurrentHost host_{"Studio Mac"};
  // Members are built in declaration order: the loop before the manager that queues on it, and the
  // manager and host before the activator that refers to them.
  std::shared_ptr<DNSProxyActivator> activator_ = DNSProxyActivator::create(manager_, host_);
  std::vector<bool> outcomes_;
};

// A failed load reports disabled even when enabled was saved; the completion gets false and the
// info line says disabled.
TEST_F(DNSProxyActivatorTest, CurrentStateIsTheSavedEnabledFlag) {
  struct Case {
    const char* what;
    bool savedEnabled;
    std::optional<Error> loadError;
    bool expected;
    const char* message;
  };
  const Case cases[] = {
      {"enabled", true, std::nullopt, true, "Current DNS Proxy state: enabled"},
      {"disabled", false, std::nullopt, false, "Current DNS Proxy state: disabled"},
      {"load fails: disabled even when enabled is saved", true, Error{"d", 1, "gone"}, false,
       "Current DNS Proxy state: disabled"},
  };
  for (const Case& c : cases) {
    log_.clear();
    outcomes_.clear();
    // No provider protocol is saved here, since the query only looks at the enabled flag.
    manager_.setSaved(DNSProxyConfiguration{c.savedEnabled, std::nullopt});
    if (c.loadError) {
      manager_.failNextLoad(*c.loadError);
    }
    activator_->loadCurrentState(record());
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, std::vector<bool>{c.expected}) << c.what;
    EXPECT_TRUE(logged(LogLevel::info, c.message)) << c.what;
  }
}

// Starting from an enabled configuration with token 1 and an old name, the activator disables,
// reloads and enables. The final value then carries the new token and the host's name in place of
// the old ones, and the log shows the token only as <private>.
TEST_F(DNSProxyActivatorTest, ActivationSavesDisabledThenEnabledWithTokenAndName) {
  manager_.setSaved(enabledConfiguration(1, "old name"));
  activator_->activateDNSProxy(token, record());
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  EXPECT_EQ(manager_.calls(),
            (std::vector<std::string>{"load", "save disabled", "load", "save enabled"}));
  EXPECT_EQ(manager_.saved(), enabledConfiguration(token, "Studio Mac"));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Activating DNS Proxy with token: <private>",
                                      "✅ DNS Proxy configuration saved with token: <private>"}));
}

// The second call is refused while the first runs, and its refusal logs the activation line once
// more; every captured entry is then searched for the token's decimal text.
TEST_F(DNSProxyActivatorTest, TheTokenNeverAppearsInTheLog) {
  activator_->activateDNSProxy(token, record());
  activator_->activateDNSProxy(token, record()); // refused: logs the token line once more
  mainQueue_->runPending();
  ASSERT_FALSE(log_.entries().empty());
  for (const auto& entry : log_.entries()) {
    EXPECT_EQ(entry.message.find(std::to_string(token)), std::string::npos) << entry.message;
  }
}

// The cases run in turn on one activator, each after the previous one finished. The computer name
// is used when it cleans to something. Otherwise the host name is used, and "Unknown" when neither
// gives a name.
TEST_F(DNSProxyActivatorTest, DeviceNameIsCleanedBeforeItIsSaved) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> hostName;
    const char* saved;
  };
  // The explicit length keeps the embedded NUL, which a constructor from a char pointer would stop
  // at.
  const Case cases[] = {
      {"a raw NUL and a newline (the save used to fail)", std::string("Studio\0 Mac\n", 12), "box",
       "Studio Mac"},
      {"no name: the host name", std::nullopt, "box", "box"},
      {"nothing left after cleaning: the host name", "\x01\x7F", "box", "box"},
      {"no names at all", "", std::nullopt, "Unknown"},
  };
  for (const Case& c : cases) {
    host_.setName(c.name);
    host_.setHostName(c.hostName);
    outcomes_.clear();
    activator_->activateDNSProxy(token, record());
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, std::vector<bool>{true}) << c.what;
    EXPECT_EQ(manager_.saved(), enabledConfiguration(token, c.saved)) << c.what;
  }
}

// The refusal completes with false at once, before any queued work runs. The first activation then
// finishes true, and its token, not 7, is what is saved.
TEST_F(DNSProxyActivatorTest, ASecondActivationIsRefusedWhileOneRuns) {
  activator_->activateDNSProxy(token, record());
  activator_->activateDNSProxy(7, record());
  EXPECT_EQ(outcomes_, std::vector<bool>{false}) << "refused at once";
  EXPECT_TRUE(logged(LogLevel::error, "Activation already in progress"));
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, (std::vector<bool>{false, true}));
  EXPECT_EQ(manager_.saved(), enabledConfiguration(token, "Studio Mac"));
}

// Each failure must clear the in-progress state, so a fresh activation on the same activator
// afterwards runs and succeeds.
TEST_F(DNSProxyActivatorTest, FailuresEndTheActivationAndAllowTheNextOne) {
  struct Case {
    const char* what;
    std::function<void(platform::testing::FakeDNSProxyManager&)> script;
    bool expected;
    const char* errorLine;
  };
  const Error error{"NSPOSIXErrorDomain", 13, "Permission denied"};
  // The fake plays scripted outcomes in order. A failed first load and a failed disabling save are
  // tolerated, and the run still ends true. A failed second load or a failed enabling save ends
  // the run false, with the error's description logged.
  const Case cases[] = {
      {"first load and disabling save fail: ignored",
       [&](auto& m) {
         m.failNextLoad(error);
         m.failNextSave(error);
       },
       true, nullptr},
      {"second load fails",
       [&](auto& m) {
         m.succeedNextLoad();
         m.failNextLoad(error);
       },
       false, "Failed to load preferences: Permission denied"},
      {"final save fails",
       [&](auto& m) {
         m.succeedNextSave();
         m.failNextSave(error);
       },
       false, "Failed to save DNS Proxy preferences: Permission denied"},
  };
  for (const Case& c : cases) {
    log_.clear();
    outcomes_.clear();
    manager_.setSaved(enabledConfiguration(1, "before"));
    c.script(manager_);
    activator_->activateDNSProxy(token, record());
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, std::vector<bool>{c.expected}) << c.what;
    if (c.errorLine != nullptr) {
      EXPECT_TRUE(logged(LogLevel::error, c.errorLine)) << c.what;
      // The disabling save succeeded before the failure, so nothing enabled the configuration
      // again.
      EXPECT_FALSE(manager_.saved().enabled) << c.what << ": left as the disabling save left it";
    }
    activator_->activateDNSProxy(token, record());
    mainQueue_->runPending();
    // The scripted failures are used up by now, so this activation meets only successful calls.
    EXPECT_EQ(outcomes_.back(), true) << c.what << ": the next activation runs";
  }
}

// Deactivation loads and saves the configuration with only the enabled flag turned off, keeping
// the token and name. A state query afterwards reports false.
TEST_F(DNSProxyActivatorTest, DeactivationSavesDisabledAndKeepsTheProtocol) {
  manager_.setSaved(enabledConfiguration(token, "Studio Mac"));
  activator_->deactivateDNSProxy(record());
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  DNSProxyConfiguration expected = enabledConfiguration(token, "Studio Mac");
  expected.enabled = false;
  EXPECT_EQ(manager_.saved(), expected);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Deactivating DNS Proxy", "✅ DNS Proxy deactivated"}));
  activator_->loadCurrentState(record());
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_.back(), false);
}

// A failed load in the first deactivation and a failed save in the second both complete false,
// each with its own error line. The configuration stays enabled because no save went through.
TEST_F(DNSProxyActivatorTest, DeactivationFailuresReportFalse) {
  const Error error{"NSPOSIXErrorDomain", 28, "No space left on device"};
  manager_.setSaved(enabledConfiguration(token, "Studio Mac"));
  manager_.failNextLoad(error);
  activator_->deactivateDNSProxy(record());
  mainQueue_->runPending();
  manager_.failNextSave(error);
  activator_->deactivateDNSProxy(record());
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, (std::vector<bool>{false, false}));
  EXPECT_TRUE(logged(LogLevel::error, "Load failed: No space left on device"));
  EXPECT_TRUE(logged(LogLevel::error, "Save failed: No space left on device"));
  EXPECT_TRUE(manager_.saved().enabled);
}

// stepsBeforeDeactivation counts main-queue tasks run, each finishing one manager call of the
// activation. At every step the deactivation's disabling save must be the last call, and no
// enabling save may follow the request. Only when the enabling save is already in flight does the
// activation still end true, before the deactivation completes true. Each case uses a fresh
// manager and activator, so the call lists start empty.
TEST_F(DNSProxyActivatorTest, ADeactivationAskedDuringAnActivationIsTheLastSave) {
  struct Case {
    const char* what;
    int stepsBeforeDeactivation; // main-queue tasks the activation has run
    bool activationOutcome;
  };
  const Case cases[] = {
      {"first load in flight", 0, false},
      {"disabling save in flight", 1, false},
      {"second load in flight", 2, false},
      {"enabling save in flight: it ends first", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::FakeDNSProxyManager manager{*mainQueue_};
    const auto activator = DNSProxyActivator::create(manager, host_);
    outcomes_.clear();
    activator->activateDNSProxy(token, record());
    for (int step = 0; step < c.stepsBeforeDeactivation; ++step) {
      // runNext is false when nothing is queued, so this also asserts the activation really had
      // that many steps.
      ASSERT_TRUE(mainQueue_->runNext());
    }
    const std::size_t callsBefore = manager.calls().size();
    activator->deactivateDNSProxy(record());
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, (std::vector<bool>{c.activationOutcome, true}));
    // Keeps only the calls made after the deactivation was requested.
    const std::vector<std::string> after(
        manager.calls().begin() + static_cast<std::ptrdiff_t>(callsBefore), manager.calls().end());
    EXPECT_EQ(std::count(after.begin(), after.end(), "save enabled"), 0);
    EXPECT_EQ(manager.calls().back(), "save disabled");
    EXPECT_FALSE(manager.saved().enabled);
  }
}

// The activator is released with three requests queued. Activation and state query must then
// complete false, the deactivation's completion must not run, and the configuration must not end
// up enabled.
TEST_F(DNSProxyActivatorTest, HandlersAfterTheActivatorIsGone) {
  activator_->activateDNSProxy(token, record());
  activator_->loadCurrentState(record());
  activator_->deactivateDNSProxy(record());
  activator_.reset();
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, (std::vector<bool>{false, false}))
      << "activation and state report false; deactivation calls nothing";
  EXPECT_FALSE(manager_.saved().enabled);
}

} // namespace
} // namespace velmora::host
