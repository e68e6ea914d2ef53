/*
 * Runs AppDelegate's launch and quit against faked extension, DNS proxy and VPN managers, a real
 * notification center and libplist reader, and a manual event loop whose clock the test advances.
 * The expected flow reads the token from state.plist and requests the system extension. It then
 * either re-enables a saved enabled configuration, or looks at the VPN and waits up to 300 seconds
 * for it to disconnect before a full activation. Tests compare the NSLog and MainLogger lines in
 * order and count enabling saves as activations. They also check that quitting in any phase
 * disables the proxy and stops pending work.
 */
#include "VelmoraMacProxy/AppDelegate.h"
#include "platform/DefaultNotificationCenter.h"
#include "platform/linux/LibplistPropertyListReader.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FakeCurrentHost.h"
#include "platform/testing/FakeDNSProxyManager.h"
#include "platform/testing/FakeSystemExtensionManager.h"
#include "platform/testing/FakeVPNManager.h"
#include "platform/testing/ManualEventLoop.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DNSProxyConfiguration;
using platform::Error;
using platform::SystemExtensionRequestResult;
using platform::VPNStatus;

// Where a line went: NSLog, MainLogger, or an activator's unified-log category.
std::string origin(const platform::testing::CapturingLogSink::Entry& entry) {
  // Activator lines keep their own category, so sequenceLines can leave them out and keep only the
  // delegate's and controller's lines.
  if (entry.isNSLog) {
    return "NSLog";
  }
  return entry.category == "Velmora" ? "logger" : entry.category;
}

// The launch, the activators and the VPN wait, with every platform service faked and
// time in the test's hands.
class StartupSequenceTest : public ::testing::Test {
protected:
  // Static so the folder_ member initializer can call it before the delegate that uses the folder
  // is built.
  static fs::path makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmora-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    return pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes a minimal state with no XML header and the token text inserted as given, so zero or
  // out-of-range values can be written.
  void writeStateWithToken(std::string_view tokenText) {
    std::ofstream(folder_ / "state.plist")
        << "<plist version=\"1.0\"><dict><key>dnsToken</key><integer>" << tokenText
        << "</integer><key>agentUID</key><string>A</string><key>userID</key><integer>1</integer>"
           "<key>registrationCompleted</key><true/></dict></plist>";
  }

  // runPending runs only what is queued now; delayed work such as the VPN time limit waits for
  // advance.
  void launch() {
    delegate_.applicationDidFinishLaunching();
    mainQueue_->runPending();
  }
  void quit() {
    delegate_.applicationWillTerminate();
    mainQueue_->runPending();
  }
  // Launches with a valid token and lets the extension be ready at once.
  void launchToExtensionReady() {
    // Finishing the extension request queues its completion, which the following runPending
    // delivers.
    writeStateWithToken("42");
    launch();
    extensions_.finish(SystemExtensionRequestResult::completed);
    mainQueue_->runPending();
  }

  // NSLog and MainLogger lines, as "NSLog: text" / "logger: text".
  [[nodiscard]] std::vector<std::string> sequenceLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.entries()) {
      const std::string from = origin(entry);
      if (from == "NSLog" || from == "logger") {
        lines.push_back(from + ": " + entry.message);
      }
    }
    return lines;
  }
  [[nodiscard]] bool logged(std::string_view line) const {
    const auto lines = sequenceLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Counts every enabling save over the manager's life, across activations of any path.
  [[nodiscard]] int activations() const {
    const auto& calls = dnsManager_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "save enabled"));
  }

  // Enabled with an empty provider map: the saved configuration the delegate treats as one to
  // re-enable.
  static DNSProxyConfiguration savedEnabled() {
    return {true,
            platform::DNSProxyProviderProtocol{"com.velmora.agent.VelmoraMacProxy.dnsProxy", {}}};
  }

  // Declaration order matters: the folder comes first, the loop before the managers that queue on
  // it, and the delegate last so every service it refers to already exists.
  fs::path folder_ = makeFolder();
  platform::testing::CapturingLogSink log_;
  std::shared_ptr<platform::testing::ManualEventLoop> mainQueue_ =
      platform::testing::ManualEventLoop::create();
  platform::DefaultNotificationCenter center_;
  platform::testing::FakeSystemExtensionManager extensions_;
  platform::testing::FakeDNSProxyManager dnsManager_{*mainQueue_};
  platform::testing::FakeVPNManager vpn_{*mainQueue_, center_};
  platform::testing::FakeCurrentHost host_{"Mac"};
  platform::LibplistPropertyListReader reader_;
  AppDelegate delegate_{HostEnvironment{*mainQueue_, extensions_, dnsManager_, vpn_, center_, host_,
                                        reader_, folder_ / "state.plist"}};
};

// With no state file, a token of 0 or a token beyond 32 bits, launch logs the load result and the
// skip and calls no service. forbidCalls makes any call fail the test, even across 400 s, past the
// 300 s VPN limit. The two skip lines read the same whatever the cause. Fresh fakes and a fresh
// delegate per case keep the cases apart.
TEST_F(StartupSequenceTest, WithoutAUsableTokenNothingIsRequestedUntilQuit) {
  struct Case {
    const char* what;
    std::optional<std::string> tokenText; // nullopt: no state file
    const char* loadLine;
  };
  const Case cases[] = {
      {"no state file", std::nullopt, "NSLog: Velmora: failed to load state.plist"},
      {"token 0", "0", "NSLog: Velmora: invalid token"},
      {"token beyond 32 bits", "4294967296", "NSLog: Velmora: invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder_ / "state.plist");
    if (c.tokenText) {
      writeStateWithToken(*c.tokenText);
    }
    log_.clear();
    platform::testing::FakeSystemExtensionManager extensions;
    platform::testing::FakeDNSProxyManager dnsManager{*mainQueue_};
    platform::testing::FakeVPNManager vpn{*mainQueue_, center_};
    extensions.forbidCalls();
    vpn.forbidCalls();
    dnsManager.forbidCalls();
    // An enabled configuration is saved, so any step past the token check would show up as a
    // re-enable.
    dnsManager.setSaved(savedEnabled());
    AppDelegate delegate{HostEnvironment{*mainQueue_, extensions, dnsManager, vpn, center_, host_,
                                         reader_, folder_ / "state.plist"}};
    delegate.applicationDidFinishLaunching();
    // advance moves the clock and runs everything that becomes due on the way.
    mainQueue_->advance(400s);
    EXPECT_EQ(sequenceLines(), (std::vector<std::string>{
                                   "NSLog: Velmora: applicationDidFinishLaunching",
                                   c.loadLine,
                                   "NSLog: Velmora: token is 0, skipping activation ❌",
                                   "logger: Velmora: token is missing, skipping activation ❌",
                               }));
    EXPECT_TRUE(dnsManager.calls().empty());
  }
}

// Quitting still loads and saves the configuration disabled, even though launch requested nothing,
// and reports success to both logs.
TEST_F(StartupSequenceTest, QuitWithoutUsableTokenStillDisables) {
  dnsManager_.setSaved(savedEnabled());
  launch();
  EXPECT_TRUE(dnsManager_.calls().empty());
  quit();
  EXPECT_EQ(dnsManager_.calls(), (std::vector<std::string>{"load", "save disabled"}));
  EXPECT_FALSE(dnsManager_.saved().enabled);
  EXPECT_TRUE(logged("NSLog: Velmora: shutdown, DNS Proxy deactivated: success"));
  EXPECT_TRUE(logged("logger: Velmora: shutdown, DNS Proxy deactivated: success"));
}

// Quit before launch finished: nothing is touched and nothing is logged.
TEST_F(StartupSequenceTest, QuitBeforeLaunchFinishedDeactivatesNothing) {
  dnsManager_.forbidCalls();
  quit();
  EXPECT_TRUE(log_.entries().empty());
}

// Completed and will-complete-after-reboot both go on to the DNS configuration. A failure and a
// pending approval stop there, and only the failure logs its line. The request is made once
// whatever the answer.
TEST_F(StartupSequenceTest, ExtensionOutcomesDecideWhetherTheConfigurationIsTouched) {
  struct Case {
    const char* what;
    std::function<void(platform::testing::FakeSystemExtensionManager&)> answer;
    bool goesOn;
  };
  const Case cases[] = {
      {"completed", [](auto& m) { m.finish(SystemExtensionRequestResult::completed); }, true},
      {"after reboot",
       [](auto& m) { m.finish(SystemExtensionRequestResult::willCompleteAfterReboot); }, true},
      {"failed",
       [](auto& m) {
         m.fail(Error{std::string(platform::systemExtensionErrorDomain), 4, "x"});
       },
       false},
      {"needs approval", [](auto& m) { m.needUserApproval(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    platform::testing::FakeSystemExtensionManager extensions;
    platform::testing::FakeDNSProxyManager dnsManager{*mainQueue_};
    AppDelegate delegate{HostEnvironment{*mainQueue_, extensions, dnsManager, vpn_, center_, host_,
                                         reader_, folder_ / "state.plist"}};
    writeStateWithToken("42");
    delegate.applicationDidFinishLaunching();
    ASSERT_EQ(extensions.requests().size(), 1U);
    c.answer(extensions);
    mainQueue_->runPending();
    EXPECT_EQ(dnsManager.calls().empty(), !c.goesOn);
    EXPECT_EQ(logged("NSLog: Velmora: SE ready, checking DNS config state"), c.goesOn);
    EXPECT_EQ(logged("NSLog: Velmora: SE activation failed at startup ❌"),
              c.what == std::string("failed"));
    EXPECT_EQ(logged("logger: Velmora: SE activation failed at startup ❌"),
              c.what == std::string("failed"));
    EXPECT_EQ(extensions.requests().size(), 1U) << "never repeated";
  }
}

// Needing approval leaves the sequence waiting without a time limit: an hour passes with no DNS
// call, and the later completion resumes it to exactly one activation.
TEST_F(StartupSequenceTest, ApprovedLaterTheSequenceGoesOn) {
  writeStateWithToken("42");
  launch();
  extensions_.needUserApproval();
  mainQueue_->advance(1h);
  EXPECT_TRUE(dnsManager_.calls().empty());
  extensions_.finish(SystemExtensionRequestResult::completed);
  mainQueue_->runPending();
  EXPECT_EQ(activations(), 1);
}

// A saved enabled configuration is re-activated directly. The VPN manager is forbidden, so any VPN
// call would fail the test, and the full-activation path is not taken. The controller keeps the
// token read from the file.
TEST_F(StartupSequenceTest, SavedEnabledConfigurationIsReenabledWithoutLookingAtTheVPN) {
  dnsManager_.setSaved(savedEnabled());
  vpn_.forbidCalls();
  launchToExtensionReady();
  EXPECT_EQ(sequenceLines(), (std::vector<std::string>{
                                 "NSLog: Velmora: applicationDidFinishLaunching",
                                 "NSLog: Velmora: token loaded",
                                 "NSLog: Velmora: startupActivation — checking current state",
                                 "logger: Velmora: startupActivation — checking current state",
                                 "NSLog: Velmora: SE ready, checking DNS config state",
                                 "NSLog: Velmora: config exists, re-activating DNS after reboot",
                                 "logger: Velmora: config exists, re-activating DNS after reboot",
                                 "NSLog: Velmora: DNS Proxy re-activated after reboot ✅",
                                 "logger: Velmora: DNS Proxy re-activated after reboot ✅",
                             }));
  EXPECT_EQ(activations(), 1);
  EXPECT_FALSE(logged("NSLog: Velmora: fullActivation — DNS Proxy"));
  EXPECT_EQ(delegate_.viewController()->dnsTokenForTest(), 42U);
}

// The re-enabling activation runs load, save disabled, load, save enabled. The scripted saves let
// the disabling one through and fail the enabling one, so the controller falls back, loads the VPN
// once, and its full activation then succeeds with the script used up.
TEST_F(StartupSequenceTest, FailedReenablingFallsBackToTheVPNWaitAndFullActivation) {
  dnsManager_.setSaved(savedEnabled());
  // The first of two scripted save outcomes, consumed in order.
  dnsManager_.succeedNextSave(); // the disabling save
  dnsManager_.failNextSave(Error{"d", 28, "No space left on device"});
  launchToExtensionReady();
  EXPECT_TRUE(logged("NSLog: Velmora: DNS-only activation failed, falling back"));
  EXPECT_TRUE(logged("logger: Velmora: DNS-only activation failed, falling back"));
  EXPECT_EQ(vpn_.loadCount(), 1);
  EXPECT_TRUE(logged("NSLog: Velmora: fullActivation — DNS Proxy"));
  EXPECT_TRUE(logged("NSLog: Velmora: DNS Proxy activated: success"));
  EXPECT_TRUE(dnsManager_.saved().enabled);
}

// Invalid and disconnected both count as no VPN active, and activation follows at once. Only the
// last seven lines are compared, so the earlier launch lines are left out.
TEST_F(StartupSequenceTest, NoVPNActiveActivatesAtOnce) {
  for (const VPNStatus status : {VPNStatus::invalid, VPNStatus::disconnected}) {
    SCOPED_TRACE(static_cast<int>(status));
    log_.clear();
    platform::testing::FakeSystemExtensionManager extensions;
    platform::testing::FakeDNSProxyManager dnsManager{*mainQueue_};
    platform::testing::FakeVPNManager vpn{*mainQueue_, center_};
    vpn.setStatus(status);
    // Every VPN load fails, yet the status is still read and acted on, so the load's error is not
    // what decides the flow.
    vpn.failLoads(Error{"d", 1, "a failed load is not examined"});
    AppDelegate delegate{HostEnvironment{*mainQueue_, extensions, dnsManager, vpn, center_, host_,
                                         reader_, folder_ / "state.plist"}};
    writeStateWithToken("42");
    delegate.applicationDidFinishLaunching();
    extensions.finish(SystemExtensionRequestResult::completed);
    mainQueue_->runPending();
    const auto lines = sequenceLines();
    ASSERT_GE(lines.size(), 7U);
    // The size was asserted to be at least 7 above, so the subtraction stays inside the vector.
    const std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "NSLog: Velmora: checking VPN state",
                        "logger: Velmora: checking VPN state",
                        "NSLog: Velmora: VPN not active, activating immediately",
                        "NSLog: Velmora: fullActivation — DNS Proxy",
                        "logger: Velmora: fullActivation — DNS Proxy",
                        "NSLog: Velmora: DNS Proxy activated: success",
                        "logger: Velmora: DNS Proxy activated: success",
                    }));
    EXPECT_TRUE(dnsManager.saved().enabled);
  }
}

// A connected VPN starts a status watch and the 300 s limit. Disconnecting only logs the change,
// while disconnected activates, ends the watch and cancels the limit. An hour later there is still
// exactly one activation and no timeout line.
TEST_F(StartupSequenceTest, ActiveVPNIsWaitedForUntilItIsDown) {
  vpn_.setStatus(VPNStatus::connected);
  launchToExtensionReady();
  EXPECT_TRUE(logged("NSLog: Velmora: VPN is active, waiting for disconnect..."));
  EXPECT_TRUE(logged("logger: Velmora: VPN is active, waiting for disconnect..."));
  EXPECT_TRUE(delegate_.viewController()->isObservingVPNForTest());
  EXPECT_EQ(activations(), 0);

  log_.clear();
  // The logs show the status's raw value; 10 s pass to prove nothing else happens meanwhile.
  vpn_.changeStatus(VPNStatus::disconnecting);
  mainQueue_->advance(10s);
  EXPECT_EQ(sequenceLines(), (std::vector<std::string>{"NSLog: Velmora: VPN status changed: 5",
                                                       "logger: Velmora: VPN status changed: 5"}));
  EXPECT_EQ(activations(), 0);

  log_.clear();
  vpn_.changeStatus(VPNStatus::disconnected);
  mainQueue_->runPending();
  EXPECT_EQ(sequenceLines(), (std::vector<std::string>{
                                 "NSLog: Velmora: VPN status changed: 1",
                                 "logger: Velmora: VPN status changed: 1",
                                 "NSLog: Velmora: VPN disconnected, activating DNS Proxy now",
                                 "logger: Velmora: VPN disconnected, activating DNS Proxy now",
                                 "NSLog: Velmora: fullActivation — DNS Proxy",
                                 "logger: Velmora: fullActivation — DNS Proxy",
                                 "NSLog: Velmora: DNS Proxy activated: success",
                                 "logger: Velmora: DNS Proxy activated: success",
                             }));
  EXPECT_FALSE(delegate_.viewController()->isObservingVPNForTest());

  // An hour is far past the 300 s limit, so a surviving timer would add a second activation here.
  mainQueue_->advance(1h);
  EXPECT_EQ(activations(), 1) << "the time limit was cancelled";
  EXPECT_FALSE(logged("logger: Velmora: VPN disconnect timeout reached, forcing activation"));
}

// The status flips to disconnected right after the controller first reads connected, before its
// watch is registered. The controller must still catch it and activate at once, with no timer left
// to fire later.
TEST_F(StartupSequenceTest, AVPNGoingDownBeforeTheWatchIsInPlaceIsNotMissed) {
  vpn_.setStatus(VPNStatus::connected);
  // Triggers only after the next read, so the first read still sees connected.
  vpn_.changeStatusAfterNextRead(VPNStatus::disconnected);
  launchToExtensionReady();
  EXPECT_TRUE(logged("NSLog: Velmora: VPN is active, waiting for disconnect..."));
  EXPECT_TRUE(logged("NSLog: Velmora: VPN disconnected, activating DNS Proxy now"));
  EXPECT_EQ(activations(), 1) << "at once, not after the time limit";
  EXPECT_FALSE(delegate_.viewController()->isObservingVPNForTest());
  mainQueue_->advance(1h);
  EXPECT_EQ(activations(), 1);
}

// The limit is exactly 300 s: nothing happens at 299.999 s, and 1 ms later the forced activation
// runs. A disconnect afterwards logs nothing, because the watch ended with the limit.
TEST_F(StartupSequenceTest, AVPNThatStaysUpIsOverriddenAfter300Seconds) {
  vpn_.setStatus(VPNStatus::connected);
  launchToExtensionReady();
  mainQueue_->advance(299s + 999ms);
  EXPECT_EQ(activations(), 0);
  log_.clear();
  mainQueue_->advance(1ms);
  EXPECT_EQ(sequenceLines(),
            (std::vector<std::string>{
                "NSLog: Velmora: VPN disconnect timeout reached (300.0s), forcing activation",
                "logger: Velmora: VPN disconnect timeout reached, forcing activation",
                "NSLog: Velmora: fullActivation — DNS Proxy",
                "logger: Velmora: fullActivation — DNS Proxy",
                "NSLog: Velmora: DNS Proxy activated: success",
                "logger: Velmora: DNS Proxy activated: success",
            }));
  log_.clear();
  vpn_.changeStatus(VPNStatus::disconnected);
  mainQueue_->runPending();
  EXPECT_TRUE(log_.entries().empty()) << "the watch ended with the time limit";
  EXPECT_EQ(activations(), 1);
}

// The delegate and its controller are destroyed while waiting for the VPN; the timer and status
// watch they left behind must then neither log nor activate.
TEST_F(StartupSequenceTest, WorkLeftBehindByAGoneControllerDoesNothing) {
  writeStateWithToken("42");
  vpn_.setStatus(VPNStatus::connected);
  {
    platform::testing::FakeSystemExtensionManager extensions;
    AppDelegate delegate{HostEnvironment{*mainQueue_, extensions, dnsManager_, vpn_, center_, host_,
                                         reader_, folder_ / "state.plist"}};
    delegate.applicationDidFinishLaunching();
    extensions.finish(SystemExtensionRequestResult::completed);
    mainQueue_->runPending();
    ASSERT_TRUE(delegate.viewController()->isObservingVPNForTest());
  } // the controller goes with its delegate; its time limit and status watch stay behind
  log_.clear();
  vpn_.changeStatus(VPNStatus::disconnected);
  mainQueue_->advance(1h);
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(activations(), 0);
}

// A failed full activation leaves the activator's error as the last entry. The five calls are the
// state check's load plus the activation's load, save disabled, load and save enabled, with no
// retry after an hour.
TEST_F(StartupSequenceTest, FailedFullActivationLogsOnlyTheActivatorsCause) {
  dnsManager_.succeedNextSave();
  dnsManager_.failNextSave(Error{"d", 13, "Permission denied"});
  launchToExtensionReady();
  EXPECT_TRUE(logged("NSLog: Velmora: fullActivation — DNS Proxy"));
  EXPECT_FALSE(logged("NSLog: Velmora: DNS Proxy activated: success"));
  EXPECT_EQ(log_.entries().back().message,
            "Failed to save DNS Proxy preferences: Permission denied");
  mainQueue_->advance(1h);
  // Five calls in all confirm that nothing was retried.
  EXPECT_EQ(dnsManager_.calls().size(), 5U) << "state check and one activation, no further attempt";
}

// The states quit is tried in, each checked against the controller phase reach() expects.
enum class QuitState {
  requestingExtension,
  awaitingApproval,
  waitingForVPN,
  timeLimitNearlyDue,
  activationBetweenLoadsAndEnablingSave,
  active
};

class QuitInEachState : public StartupSequenceTest,
                        public ::testing::WithParamInterface<QuitState> {
protected:
  using Phase = MainViewController::Phase;

  // Drives the shared fixture into each state. Awaiting approval still reports the
  // requesting-extension phase, and the nearly-due limit sits 100 ms before 300 s.
  void reach(QuitState state) {
    switch (state) {
    case QuitState::requestingExtension:
      writeStateWithToken("42");
      launch();
      expectPhase(Phase::requestingExtension);
      break;
    case QuitState::awaitingApproval:
      writeStateWithToken("42");
      launch();
      extensions_.needUserApproval();
      mainQueue_->runPending();
      expectPhase(Phase::requestingExtension);
      break;
    case QuitState::waitingForVPN:
    case QuitState::timeLimitNearlyDue:
      vpn_.setStatus(VPNStatus::connected);
      launchToExtensionReady();
      if (state == QuitState::timeLimitNearlyDue) {
        mainQueue_->advance(299s + 900ms);
      }
      expectPhase(Phase::waitingForVPN);
      break;
    case QuitState::activationBetweenLoadsAndEnablingSave:
      writeStateWithToken("42");
      launch();
      // Runs one task at a time until the third manager call, so the activation stops after its
      // disabling save and before its second load returns.
      extensions_.finish(SystemExtensionRequestResult::completed);
      // The state check's load, then the activation's load and its disabling save.
      while (dnsManager_.calls().size() < 3 && mainQueue_->runNext()) {
      }
      ASSERT_EQ(dnsManager_.calls(), (std::vector<std::string>{"load", "load", "save disabled"}));
      expectPhase(Phase::fullActivation);
      break;
    case QuitState::active:
      launchToExtensionReady();
      expectPhase(Phase::active);
      break;
    }
  }
  void expectPhase(Phase phase) { ASSERT_EQ(delegate_.viewController()->phaseForTest(), phase); }
};

// Quit in each state ends the VPN watch at once. Then every late event is delivered: the
// extension's answer, a VPN disconnect and the time limit an hour on. None of them may add an
// enabling save, and the last manager call must be the disabling save.
TEST_P(QuitInEachState, DisablesAndStartsNothingMore) {
  reach(GetParam());
  const int before = activations();
  delegate_.applicationWillTerminate();
  EXPECT_FALSE(delegate_.viewController()->isObservingVPNForTest());
  // Whatever may still be on its way: the extension's answer, a status change, the time limit.
  if (GetParam() == QuitState::requestingExtension || GetParam() == QuitState::awaitingApproval) {
    // Only these two states still have an extension request awaiting its answer.
    extensions_.finish(SystemExtensionRequestResult::completed);
  }
  vpn_.changeStatus(VPNStatus::disconnected);
  mainQueue_->advance(1h);
  EXPECT_EQ(activations(), before) << "no activation after the quit";
  EXPECT_FALSE(dnsManager_.saved().enabled);
  EXPECT_EQ(dnsManager_.calls().back(), "save disabled");
  EXPECT_TRUE(logged("NSLog: Velmora: shutdown, DNS Proxy deactivated: success"));
}

// Runs the quit test once for each state.
INSTANTIATE_TEST_SUITE_P(States, QuitInEachState,
                         ::testing::Values(QuitState::requestingExtension,
                                           QuitState::awaitingApproval, QuitState::waitingForVPN,
                                           QuitState::timeLimitNearlyDue,
                                           QuitState::activationBetweenLoadsAndEnablingSave,
                                           QuitState::active));

} // namespace
} // namespace velmora::host
