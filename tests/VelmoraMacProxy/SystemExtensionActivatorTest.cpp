/*
 * Drives a system-extension activator against a fake extension manager and a manual main-queue
 * loop, and checks both the outcomes it reports and the unified-log lines it writes. Each test
 * starts a request through the fixture, then plays the manager's side by finishing, failing,
 * asking for approval or asking about replacement. The test then runs the queue's pending work
 * before checking, because answers are delivered on the main queue. Outcomes are recorded as (tag,
 * bool) pairs so that tests with two requests can tell which completion fired.
 */
#include "VelmoraMacProxy/SystemExtensionActivator.h"

#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeSystemExtensionManager.h"
#include "platform/testing/ManualEventLoop.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

using platform::Error;
using platform::LogLevel;
using platform::SystemExtensionRequestResult;

// One unified-log entry of the activator: level and text.
struct Line {
  // Compared with the defaulted operator==, so both level and text must match.
  LogLevel level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
  // Lets gtest print a mismatching Line; the level is shown as its integer value.
  friend std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << static_cast<int>(line.level) << " " << line.message;
  }
};

class SystemExtensionActivatorTest : public ::testing::Test {
protected:
  // The activator is built after the member initializers run, so the manager and the main queue it
  // is given already exist.
  void SetUp() override { activator_ = SystemExtensionActivator::create(manager_, *mainQueue_); }

  // Starts a request whose outcomes land in `outcomes_` (tagged with `tag`).
  void activate(int tag = 1) {
    activator_->activate([this, tag](bool outcome) {
      // Every completion must run inside the main loop, never directly from the manager's
      // callback.
      EXPECT_TRUE(mainQueue_->inEventLoop());
      outcomes_.emplace_back(tag, outcome);
    });
  }

  [[nodiscard]] std::vector<Line> lines() const {
    std::vector<Line> result;
    // Each captured entry must carry the activator's subsystem and category; only level and text
    // are kept for comparison.
    for (const auto& entry : log_.entries()) {
      EXPECT_EQ(entry.subsystem, "com.velmora.agent");
      EXPECT_EQ(entry.category, "SystemExtensionActivator");
      result.push_back({entry.level, entry.message});
    }
    return result;
  }

  // Declared first, so it is destroyed last and still captures anything logged while the other
  // members are torn down.
  platform::testing::CapturingLogSink log_;
  std::shared_ptr<platform::testing::ManualEventLoop> mainQueue_ =
      platform::testing::ManualEventLoop::create();
  platform::testing::FakeSystemExtensionManager manager_;
  std::shared_ptr<SystemExtensionActivator> activator_;
  std::vector<std::pair<int, bool>> outcomes_;
};

TEST_F(SystemExtensionActivatorTest, RequestsTheProxyExtensionWithItselfAsDelegate) {
  activate();
  // Exactly one request must reach the manager per activate call.
  ASSERT_EQ(manager_.requests().size(), 1U);
  EXPECT_EQ(manager_.requests()[0]->identifier(), "com.velmora.agent.VelmoraMacProxy.dnsProxy");
  EXPECT_EQ(manager_.requests()[0]->delegate(), activator_);
  EXPECT_EQ(&manager_.requests()[0]->queue(), mainQueue_.get());
  EXPECT_EQ(lines(),
            (std::vector<Line>{{LogLevel::info, "Requesting activation for system extension"}}));
}

TEST_F(SystemExtensionActivatorTest, FinishResultsMapToOutcomes) {
  struct Case {
    const char* what;
    SystemExtensionRequestResult result;
    Line resultLine;
    bool outcome;
  };
  const Case cases[] = {
      {"completed",
       SystemExtensionRequestResult::completed,
       {LogLevel::info, "SystemExtensionActivator - result: completed"},
       true},
      {"after reboot counts as ready",
       SystemExtensionRequestResult::willCompleteAfterReboot,
       {LogLevel::info, "SystemExtensionActivator - result: willCompleteAfterReboot"},
       true},
      {"an unknown result is a failure",
       static_cast<SystemExtensionRequestResult>(7),
       {LogLevel::error, "SystemExtensionActivator - result: NOT completed"},
       false},
  };
  // The same activator serves every case; the log and outcomes are cleared before activate, so
  // each case expects the request line plus the two result lines.
  for (const Case& c : cases) {
    log_.clear();
    outcomes_.clear();
    activate();
    // Finishing alone delivers nothing until the queue runs.
    manager_.finish(c.result);
    EXPECT_TRUE(outcomes_.empty()) << c.what << ": the answer comes on the main queue";
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, (std::vector<std::pair<int, bool>>{{1, c.outcome}})) << c.what;
    EXPECT_EQ(lines(),
              (std::vector<Line>{{LogLevel::info, "Requesting activation for system extension"},
                                 {LogLevel::info, "SystemExtensionActivator - didFinishWithResult"},
                                 c.resultLine}))
        << c.what;
  }
}

TEST_F(SystemExtensionActivatorTest, FailuresLogTheirCodeAndReportFalse) {
  struct Case {
    const char* what;
    Error error;
    std::vector<std::string> messages;
  };
  const std::string domain(platform::systemExtensionErrorDomain);
  const std::string failed = "SystemExtensionActivator - activation failed";
  const std::string seError = "SystemExtensionActivator - OSSystemExtensionError";
  // Each case expects the generic failure line; errors in the system-extension domain add a domain
  // line and a line naming the code, and any other domain adds nothing.
  const Case cases[] = {
      {"not found",
       {domain, 4, "x"},
       {failed, seError, "SystemExtensionActivator - extensionNotFound"}},
      {"validation",
       {domain, 9, "x"},
       {failed, seError, "SystemExtensionActivator - validationFailed"}},
      {"policy",
       {domain, 10, "x"},
       {failed, seError, "SystemExtensionActivator - forbiddenBySystemPolicy"}},
      {"canceled",
       {domain, 11, "x"},
       {failed, seError, "SystemExtensionActivator - requestCanceled"}},
      {"other code",
       {domain, 1, "x"},
       {failed, seError, "SystemExtensionActivator - other OSSystemExtensionError"}},
      {"other domain", {"NSCocoaErrorDomain", 4, "secret description"}, {failed}},
  };
  for (const Case& c : cases) {
    // The log is cleared after activate, so the request line is dropped and only failure lines
    // remain.
    activate();
    log_.clear();
    outcomes_.clear();
    manager_.fail(c.error);
    mainQueue_->runPending();
    EXPECT_EQ(outcomes_, (std::vector<std::pair<int, bool>>{{1, false}})) << c.what;
    std::vector<Line> expected;
    for (const std::string& message : c.messages) {
      expected.push_back({LogLevel::error, message});
    }
    EXPECT_EQ(lines(), expected) << c.what << " (the error's own description is never logged)";
  }
}

TEST_F(SystemExtensionActivatorTest, ApprovalWaitsForTheEndOfTheRequest) {
  activate();
  // An approval prompt only logs; the request stays open and the outcome waits for the later
  // finish.
  manager_.needUserApproval();
  mainQueue_->runPending();
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_EQ(lines().back(), (Line{LogLevel::error, "System extension needs user approval"}));
  manager_.finish(SystemExtensionRequestResult::completed);
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, (std::vector<std::pair<int, bool>>{{1, true}}));
}

TEST_F(SystemExtensionActivatorTest, ASecondRequestTakesOverTheCompletion) {
  activate(1);
  activate(2);
  // The second activate replaced the stored completion, so finishing the first request answers tag
  // 2 and tag 1 is never called.
  manager_.finish(SystemExtensionRequestResult::completed, 0);
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_, (std::vector<std::pair<int, bool>>{{2, true}}));
  log_.clear();
  // Finishing the second request finds the completion already used: the outcome count stays at 1
  // and only the didFinishWithResult and result lines are logged.
  manager_.finish(SystemExtensionRequestResult::completed, 1);
  mainQueue_->runPending();
  EXPECT_EQ(outcomes_.size(), 1U) << "the later end finds no completion";
  EXPECT_EQ(lines().size(), 2U) << "and only logs";
}

TEST_F(SystemExtensionActivatorTest, AlwaysReplacesAnInstalledCopy) {
  activate();
  auto answer = std::make_shared<std::optional<platform::SystemExtensionReplacementAction>>();
  // The manager's question is answered by writing into the shared optional, which must hold
  // replace once the queue has run.
  manager_.askReplacement(answer);
  mainQueue_->runPending();
  EXPECT_EQ(*answer, platform::SystemExtensionReplacementAction::replace);
  EXPECT_EQ(lines().back(), (Line{LogLevel::info, "Replacing system extension"}));
}

TEST_F(SystemExtensionActivatorTest, CallsAfterTheActivatorIsGoneFindNobody) {
  activate();
  // Drops the fixture's only handle to the activator before the manager finishes; the outcome list
  // must stay empty after the queue runs.
  activator_.reset();
  manager_.finish(SystemExtensionRequestResult::completed);
  mainQueue_->runPending();
  EXPECT_TRUE(outcomes_.empty());
}

} // namespace
} // namespace velmora::host
