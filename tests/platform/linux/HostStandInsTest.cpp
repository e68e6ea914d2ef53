#include "platform/linux/ExecutableSystemExtensionManager.h"
#include "platform/linux/InterfaceVPNManager.h"
#include "platform/linux/MachineInfoHost.h"
#include "platform/linux/SignalApplication.h"
#include "platform/linux/StoreDNSProxyManager.h"
#include "platform/testing/ManualEventLoop.h"
#include "platform/testing/TemporaryFolder.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// From the cases, a link counts as a VPN by its kind (tun, wireguard, xfrm and others) or by PPP
// hardware, but a tun kind with ethernet hardware (a tap) does not. Any VPN link up means
// connected, only down ones means disconnected, and none at all means invalid.
TEST(VPNStatusFromInterfaces, VPNKindsUpOrDown) {
  struct Case {
    const char* what;
    std::vector<LinkState> links;
    VPNStatus expected;
  };
  // LinkState is filled here as kind, ARP hardware type, and whether the link is up.
  const LinkState loopback{"", ARPHRD_LOOPBACK, true};
  const LinkState ethernet{"veth", ARPHRD_ETHER, true};
  // In the last case the tap is ignored, so the down tun alone decides: disconnected rather than
  // connected.
  const Case cases[] = {
      {"no interfaces", {}, VPNStatus::invalid},
      {"no VPN kind", {loopback, ethernet}, VPNStatus::invalid},
      {"tun down", {loopback, {"tun", ARPHRD_NONE, false}}, VPNStatus::disconnected},
      {"tun up", {loopback, {"tun", ARPHRD_NONE, true}}, VPNStatus::connected},
      {"wireguard up", {{"wireguard", ARPHRD_NONE, true}}, VPNStatus::connected},
      {"ppp without a kind, by its hardware type", {{"", ARPHRD_PPP, true}}, VPNStatus::connected},
      {"ipsec (xfrm) up", {{"xfrm", ARPHRD_NONE, true}}, VPNStatus::connected},
      {"one down, one up",
       {{"tun", ARPHRD_NONE, false}, {"vti", ARPHRD_TUNNEL, true}},
       VPNStatus::connected},
      {"bridge up is no VPN", {{"bridge", ARPHRD_ETHER, true}}, VPNStatus::invalid},
      {"tap up (a virtual machine's) is no VPN", {{"tun", ARPHRD_ETHER, true}}, VPNStatus::invalid},
      {"tap up beside a tun down",
       {{"tun", ARPHRD_ETHER, true}, {"tun", ARPHRD_NONE, false}},
       VPNStatus::disconnected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vpnStatusOf(c.links), c.expected) << c.what;
  }
}

// Reads the real links of the namespace the test runs in; a loopback is the one link that can be
// counted on.
TEST(VPNStatusFromInterfaces, ReadsThisNamespacesLinks) {
  const auto links = currentLinks();
  ASSERT_TRUE(links);
  EXPECT_TRUE(std::any_of(links->begin(), links->end(),
                          [](const LinkState& link) { return link.type == ARPHRD_LOOPBACK; }));
}

TEST(VPNStatusFromInterfaces, ManagerAnswersOnTheQueueAndStopsItsWatcher) {
  auto queue = testing::ManualEventLoop::create();
  DefaultNotificationCenter center;
  std::optional<std::optional<Error>> loaded;
  {
    // Scoped in a block so the manager's destructor runs, and its watcher stops, before the test
    // ends.
    InterfaceVPNManager manager(*queue, center);
    manager.loadFromPreferences([&](std::optional<Error> error) { loaded = std::move(error); });
    EXPECT_FALSE(loaded);
    queue->runPending();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    const auto links = currentLinks();
    ASSERT_TRUE(links);
    // Compared with a fresh read of the links rather than a fixed value, since the machine's links
    // are unknown.
    EXPECT_EQ(manager.connectionStatus(), vpnStatusOf(*links));
  } // joins the watcher thread
}

// Shell-style values: double quotes allow backslash escapes, single quotes are literal, and the
// whole line is trimmed. A commented-out line, an empty value or a missing key gives nullopt.
TEST(MachineInfo, PrettyHostnameWithShellQuoting) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Lennart's Laptop\"\n", "Lennart's Laptop"},
      {"PRETTY_HOSTNAME='A \"quoted\" name'", "A \"quoted\" name"},
      {"PRETTY_HOSTNAME=\"back\\\"slash\"", "back\"slash"},
      {"  PRETTY_HOSTNAME=Mac  \n", "Mac"},
      {"# PRETTY_HOSTNAME=comment\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"ICON_NAME=computer\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prettyHostname(c.text), c.expected) << c.text;
  }
}

// MachineInfoHost reads etc/machine-info under the root it is given; with no file it falls back to
// the host name.
TEST(MachineInfo, FallsBackToTheHostName) {
  const testing::TemporaryFolder folder("velmora-standins");
  const fs::path& root = folder.path();
  const MachineInfoHost host(root);
  const auto fallback = host.localizedName();
  ASSERT_TRUE(fallback) << "this machine has a host name";
  fs::create_directories(root / "etc");
  std::ofstream(root / "etc/machine-info") << "PRETTY_HOSTNAME=\"Build Box\"\n";
  // The same host object sees the file written after its first call, so the file is read on each
  // call.
  EXPECT_EQ(host.localizedName(), "Build Box");
}

// Records whichever of finish or failure the request reports; approval does nothing and
// replacement is always allowed.
class Recorder final : public SystemExtensionRequestDelegate {
public:
  void requestDidFinishWithResult(const SystemExtensionRequest&,
                                  SystemExtensionRequestResult result) override {
    finished = result;
  }
  void requestDidFailWithError(const SystemExtensionRequest&, const Error& error) override {
    failed = error;
  }
  void requestNeedsUserApproval(const SystemExtensionRequest&) override {}
  SystemExtensionReplacementAction
  actionForReplacingExtension(const SystemExtensionRequest&, const SystemExtensionProperties&,
                              const SystemExtensionProperties&) override {
    return SystemExtensionReplacementAction::replace;
  }
  std::optional<SystemExtensionRequestResult> finished;
  std::optional<Error> failed;
};

// The manager counts the extension as activated only when the file at its path exists and is
// executable. Otherwise it fails with systemExtensionErrorDomain and code 4. The cases share one
// file and run in order, so the removal comes last.
TEST(ExecutableSystemExtension, PresentAndExecutableMeansCompleted) {
  const testing::TemporaryFolder temporary("velmora-standins");
  const fs::path& folder = temporary.path();
  const fs::path proxy = folder / "velmora-dnsproxy";
  std::ofstream(proxy) << "#!/bin/sh\n";
  struct Case {
    const char* what;
    fs::perms permissions;
    bool remove;
    bool completed;
  };
  const Case cases[] = {
      {"executable", fs::perms::owner_all, false, true},
      {"not executable", fs::perms::owner_read, false, false},
      {"missing", fs::perms::owner_all, true, false},
  };
  for (const Case& c : cases) {
    if (c.remove) {
      fs::remove(proxy);
    } else {
      fs::permissions(proxy, c.permissions);
    }
    // A fresh queue and recorder for each case, so an answer left from an earlier case cannot be
    // counted.
    auto queue = testing::ManualEventLoop::create();
    auto recorder = std::make_shared<Recorder>();
    auto request = SystemExtensionRequest::activationRequest("com.example.ext", *queue);
    request->setDelegate(recorder);
    // The manager is a temporary destroyed right after submitting, yet the answer still comes on
    // the queue.
    ExecutableSystemExtensionManager(proxy).submitRequest(request);
    EXPECT_FALSE(recorder->finished || recorder->failed) << c.what << ": answers on the queue";
    queue->runPending();
    EXPECT_EQ(recorder->finished.has_value(), c.completed) << c.what;
    if (!c.completed) {
      ASSERT_TRUE(recorder->failed) << c.what;
      EXPECT_EQ(recorder->failed->domain, systemExtensionErrorDomain) << c.what;
      EXPECT_EQ(recorder->failed->code, 4) << c.what;
    }
  }
}

// A writer saves, then a second manager on the same path loads equal values. A load of a corrupt
// file reports an error and leaves the reader's earlier values in place.
TEST(StoreDNSProxyPreferences, LoadAndSaveGoThroughTheStoreAndAnswerOnTheQueue) {
  const testing::TemporaryFolder temporary("velmora-standins");
  const fs::path& folder = temporary.path();
  auto queue = testing::ManualEventLoop::create();
  StoreDNSProxyManager writer(folder / "store.plist", *queue);
  std::vector<std::optional<Error>> results;
  // Collects each completion's error in order; nullopt means success.
  const auto record = [&](std::optional<Error> error) { results.push_back(std::move(error)); };

  writer.setEnabled(true);
  writer.setProviderProtocol(
      {"com.example.ext", {{"token", PropertyValue{Number{std::int64_t{9}}}}}});
  writer.saveToPreferences(record);
  EXPECT_TRUE(results.empty());
  queue->runPending();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_FALSE(results[0]);

  StoreDNSProxyManager reader(folder / "store.plist", *queue);
  reader.loadFromPreferences(record);
  queue->runPending();
  EXPECT_TRUE(reader.isEnabled());
  EXPECT_EQ(reader.providerProtocol(), writer.providerProtocol());

  std::ofstream(folder / "store.plist") << "garbage";
  reader.loadFromPreferences(record);
  queue->runPending();
  ASSERT_TRUE(results.back());
  EXPECT_TRUE(reader.isEnabled()) << "a failed load leaves the properties as they were";
}

// Raises both quit signals from inside the launch callback, so they arrive while the loop is
// running.
class CountingDelegate final : public ApplicationDelegate {
public:
  void applicationDidFinishLaunching() override {
    ++launches;
    // Two quit signals in a row: the quit is reported once.
    std::raise(SIGTERM);
    std::raise(SIGINT);
  }
  void applicationWillTerminate() override { ++quits; }
  bool applicationSupportsSecureRestorableState() const override { return true; }
  int launches = 0;
  int quits = 0;
};

TEST(SignalApplication, ReportsLaunchAndQuitOnceThenReturns) {
  CountingDelegate delegate;
  // run returns only after the quit is handled, so the test completing at all shows the loop
  // stops.
  SignalApplication(AsioEventLoop::create(), std::chrono::milliseconds(50)).run(delegate);
  EXPECT_EQ(delegate.launches, 1);
  EXPECT_EQ(delegate.quits, 1);
}

} // namespace
} // namespace velmora::platform
