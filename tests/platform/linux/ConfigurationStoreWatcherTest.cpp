/*
 * Tests that the configuration store watcher reports which start options the DNS proxy provider
 * should run with, as the store file at path_ changes. Time is driven by a ManualEventLoop:
 * advance() stands in for the watcher's polling, and runPending() delivers work that is already
 * due. Each test starts the watcher through startWatching, writes configurations through
 * ConfigurationStore with save, and compares the list of reports with what it expects. A report is
 * expected only when the wish changes, and none after cancel; TearDown cancels any watcher a test
 * left running.
 */
#include "platform/linux/ConfigurationStoreWatcher.h"

#include "platform/linux/ConfigurationStore.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/ManualEventLoop.h"
#include "platform/testing/TemporaryFolder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using StartOptions = ConfigurationStoreWatcher::StartOptions;

// The bundle the watcher is told to follow; a saved configuration naming any other bundle must be
// reported as stopped (nullopt).
constexpr std::string_view extension = "com.velmora.agent.VelmoraMacProxy.dnsProxy";

class ConfigurationStoreWatcherTest : public ::testing::Test {
protected:
  // watcher_ stays null when a test never started one, hence the check.
  void TearDown() override {
    if (watcher_) {
      watcher_->cancel();
    }
  }

  void startWatching() {
    watcher_ = ConfigurationStoreWatcher::start(
        path_, std::string(extension), queue_,
        [this](const StartOptions& options) { reports_.push_back(options); });
    // Runs the first read at once, so the initial report is already in reports_ before any time is
    // advanced.
    queue_->runPending();
  }

  // ASSERT_EQ inside a void helper only returns from the helper on failure; the calling test goes
  // on. nullopt from save means no error.
  void save(bool enabled, std::string_view bundle, std::int64_t token) {
    const DNSProxyConfiguration configuration{
        enabled,
        DNSProxyProviderProtocol{std::string(bundle), {{"token", PropertyValue{Number{token}}}}}};
    ASSERT_EQ(ConfigurationStore::save(path_, configuration), std::nullopt);
  }

  // The expected running form: a dictionary whose "VendorData" holds the token, converted to
  // StartOptions on return.
  static StartOptions runningWithToken(std::int64_t token) {
    return PropertyDictionary{
        {"VendorData", {PropertyDictionary{{"token", PropertyValue{Number{token}}}}}}};
  }

  // Declared before path_ on purpose: members are initialised in declaration order, and path_ is
  // built from folder_.
  const testing::TemporaryFolder folder_{"velmora-watch"};
  const fs::path path_ = folder_.path() / "dnsproxy.plist";
  std::shared_ptr<testing::ManualEventLoop> queue_ = testing::ManualEventLoop::create();
  std::shared_ptr<ConfigurationStoreWatcher> watcher_;
  std::vector<StartOptions> reports_;
};

// Each save is followed by one second of time and yields exactly one report, so a change must be
// seen within that second.
TEST_F(ConfigurationStoreWatcherTest, FollowsTheStoreWithinASecond) {
  startWatching();
  EXPECT_EQ(reports_, (std::vector<StartOptions>{std::nullopt})) << "no store: stopped";

  save(true, extension, 42);
  queue_->advance(1s);
  save(true, "com.example.other", 42); // another provider's configuration: ours stops
  queue_->advance(1s);
  save(true, extension, 43); // a new token: the provider runs with it
  queue_->advance(1s);
  save(false, extension, 43);
  queue_->advance(1s);
  queue_->advance(1s); // nothing changed: no report
  EXPECT_EQ(reports_, (std::vector<StartOptions>{std::nullopt, runningWithToken(42), std::nullopt,
                                                 runningWithToken(43), std::nullopt}));
}

// Each case saves a good store, spoils it before the watcher starts, and expects one stopped
// report and exactly one log line. Three more seconds must not log again, and after mending, one
// second must bring the running report.
TEST_F(ConfigurationStoreWatcherTest, AStoreNotUsableAtStartStaysStoppedUntilItIs) {
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  } cases[] = {
      {"corrupt", [&] { std::ofstream(path_) << "not a property list"; },
       [&] { save(true, extension, 42); }},
      {"writable by others", [&] { fs::permissions(path_, fs::perms(0666)); },
       [&] { fs::permissions(path_, fs::perms(0600)); }},
      {"in a folder others may write to", [&] { fs::permissions(folder_.path(), fs::perms(0777)); },
       [&] { fs::permissions(folder_.path(), fs::perms::owner_all); }},
  };
  for (const auto& c : cases) {
    save(true, extension, 42);
    c.spoil();
    const testing::CapturingLogSink log(LogLevel::defaultLevel);
    reports_.clear();
    startWatching();
    EXPECT_EQ(reports_, (std::vector<StartOptions>{std::nullopt})) << c.what;
    // Only entries at the default level and above are captured, and exactly one must appear.
    ASSERT_EQ(log.entries().size(), 1u) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test; the text after the path is not pinned.
    EXPECT_EQ(log.entries()[0].message.rfind(
                  "configuration store not usable, staying stopped until it is: The "
                  "configuration store " +
                      path_.string(),
                  0),
              0u)
        << log.entries()[0].message;
    queue_->advance(3s);
    EXPECT_EQ(log.entries().size(), 1u) << c.what << ": an unchanged store is not read again";
    c.mend();
    queue_->advance(1s);
    EXPECT_EQ(reports_, (std::vector<StartOptions>{std::nullopt, runningWithToken(42)})) << c.what;
    // Cancelled and the store removed so the next case starts from a fresh save and a new watcher.
    watcher_->cancel();
    fs::remove(path_);
  }
}

// checkNow reads synchronously, without advancing time; a second call over unchanged content adds
// nothing.
TEST_F(ConfigurationStoreWatcherTest, ReadsAgainAtOnceWhenAsked) {
  startWatching();
  save(true, extension, 42);
  watcher_->checkNow();
  EXPECT_EQ(reports_, (std::vector<StartOptions>{std::nullopt, runningWithToken(42)}));
  watcher_->checkNow();
  EXPECT_EQ(reports_.size(), 2u) << "the same wish is not reported twice";
}

// Once a store has been read, turning it corrupt gives no report: the last wish stands. After
// cancel, even a real change over five seconds gives none.
TEST_F(ConfigurationStoreWatcherTest, AStoreThatTurnsUnreadableLaterKeepsTheCurrentState) {
  save(true, extension, 42);
  startWatching();
  std::ofstream(path_) << "not a property list";
  queue_->advance(1s);
  EXPECT_EQ(reports_, (std::vector<StartOptions>{runningWithToken(42)}));
  watcher_->cancel();
  save(false, extension, 42);
  queue_->advance(5s);
  EXPECT_EQ(reports_.size(), 1u) << "no report after cancel";
}

} // namespace
} // namespace velmora::platform
