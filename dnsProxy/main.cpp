// velmora-dnsproxy: the DNS proxy extension as a Linux process. As on the system it was made
// for, the entry point hands control to the platform and then runs the main queue; the
// platform creates nothing but what the provider asks of it.
#include "dnsProxy/DNSProxyProvider.h"
#include "dnsProxy/ProxyCommandLine.h"
#include "dnsProxy/StatusReport.h"
#include "platform/AsioClientBootstrap.h"
#include "platform/AsioEventLoopGroup.h"
#include "platform/MainQueue.h"
#include "platform/StderrUnifiedLog.h"
#include "platform/ThreadPoolTaskExecutor.h"
#include "platform/linux/DescriptorLimit.h"
#include "platform/linux/FreedMemory.h"
#include "platform/linux/NftablesRedirect.h"
#include "platform/linux/ProcessorCores.h"
#include "platform/linux/StatusCheck.h"
#include "platform/linux/SystemExtensionMode.h"
#include "shared/Version.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace velmora;

// Prints the message to stderr with the program's prefix and hands back the exit status (exitUsage
// unless given), so callers can end main with `return fail(...)`.
int fail(const std::string& message, int status = proxy::exitUsage) {
  std::fprintf(stderr, "velmora-dnsproxy: %s\n", message.c_str());
  return status;
}

// --status: what the status file says, checked against the process that wrote it.
int printStatus(const proxy::ProxyOptions& options) {
  // The three verdicts map one to one onto ProxyProcessState; the exit status comes from the
  // formatted report rather than from the verdict here.
  auto check = platform::checkStatusFile(options.statusPath);
  proxy::ProxyStatusView view;
  switch (check.verdict) {
  case platform::StatusCheck::Verdict::running:
    view.state = proxy::ProxyProcessState::running;
    break;
  case platform::StatusCheck::Verdict::notRunning:
    view.state = proxy::ProxyProcessState::notRunning;
    break;
  case platform::StatusCheck::Verdict::unknown:
    view.state = proxy::ProxyProcessState::unknown;
    break;
  }
  view.reason = std::move(check.reason);
  view.fields = std::move(check.fields);
  const auto report =
      options.statusAsJson ? proxy::formatStatusAsJson(view) : proxy::formatStatusForPerson(view);
  // The report is written as raw bytes of its stated size, so its text is never read as a format
  // string.
  std::fwrite(report.text.data(), 1, report.text.size(), stdout);
  return report.exitStatus;
}

} // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped; the views point into argv, which outlives main's use of them.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto commandLine = proxy::parseProxyCommandLine(arguments);
  // An empty options means the command line was refused, and its error text is printed with
  // exitUsage.
  if (!commandLine.options) {
    return fail(commandLine.error);
  }
  const proxy::ProxyOptions& options = *commandLine.options;
  // Help, version and status each return before logging, descriptor limits or queues are set up,
  // so these modes start nothing.
  if (options.showHelp) {
    const std::string_view usage = proxy::proxyUsage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (options.showVersion) {
    std::printf("velmora-dnsproxy %s\n", std::string(releaseVersion()).c_str());
    return 0;
  }
  if (options.showStatus) {
    return printStatus(options);
  }
  // Set before any setup step below can log, so the chosen level applies from the start.
  platform::StderrUnifiedLog::instance().setMinimumLevel(options.logLevel);

  // The descriptor limit is raised first because maximumFlowsFor derives the provider's flow cap
  // from the limit obtained.
  const std::size_t descriptors = platform::raiseDescriptorLimit();
  const unsigned cores = platform::availableProcessorCores();
  auto mainQueue = platform::MainQueue::create();
  // The core count sizes this pool and is also what the provider is told through availableCores.
  auto executor = std::make_shared<platform::ThreadPoolTaskExecutor>(cores);

  proxy::DNSProxyProvider::Dependencies dependencies;
  // The provider builds its event loop groups itself through this factory, choosing the thread
  // count.
  dependencies.makeEventLoopGroup = [](std::size_t threads) {
    return std::make_shared<platform::AsioEventLoopGroup>(threads);
  };
  dependencies.makeBootstrap = platform::AsioClientBootstrap::factory();
  dependencies.executor = executor;
  dependencies.mainQueue = mainQueue;
  dependencies.availableCores = [cores] { return cores; };
  dependencies.upstreams = options.upstreams;
  dependencies.maximumFlows = proxy::DNSProxyProvider::maximumFlowsFor(descriptors);
  auto provider = proxy::DNSProxyProvider::create(std::move(dependencies));

  platform::SystemExtensionMode::Settings settings;
  for (const auto& listen : options.listen) {
    // Each listen option becomes an (address, port) pair for the system extension mode.
    settings.listen.emplace_back(listen.address, listen.port);
  }
  if (options.token) {
    // A token from the command line is delivered as fixed start options: a VendorData dictionary
    // holding a numeric token, widened to 64 bits.
    settings.fixedStartOptions = platform::PropertyDictionary{
        {"VendorData",
         {platform::PropertyDictionary{
             {"token", {platform::Number{static_cast<std::uint64_t>(*options.token)}}}}}}};
  }
  settings.storePath = options.storePath;
  settings.redirectPort = options.interceptPort;
  settings.statusPath = options.statusPath;
  // Captures the provider by shared pointer, keeping it alive while the settings hold this
  // callback; the version field comes first, then the provider's fields in its own order.
  settings.providerStatus = [provider] {
    platform::StatusFields fields{{"version", std::string(releaseVersion())}};
    for (auto& field : provider->statusFields()) {
      fields.push_back(std::move(field));
    }
    return fields;
  };

  // start yields either an error string, reported with exitUsage, or the running mode.
  auto mode = platform::SystemExtensionMode::start(std::move(settings), mainQueue, provider);
  if (auto* error = std::get_if<std::string>(&mode)) {
    return fail(*error);
  }
  // Checked once the listeners stand and before anything is served, so a missing privilege
  // shows at start and not at the first enabling of the store.
  if (options.interceptPort) {
    // A failed probe exits with exitInterceptionUnavailable rather than the usage status, so
    // callers can tell a missing privilege from a bad command line.
    if (auto error = platform::NftablesRedirect::probe(*options.interceptPort)) {
      return fail(*error, proxy::exitInterceptionUnavailable);
    }
  }
  // Freed memory is handed back on the main queue every ten seconds.
  platform::releaseFreedMemoryEvery(mainQueue, std::chrono::seconds(10));
  // Blocks until the main queue stops; everything after is shutdown.
  mainQueue->run();
  // Holds the running mode, since the error case returned above; redirectFailed is read before
  // reset destroys it.
  auto& running = std::get<std::unique_ptr<platform::SystemExtensionMode>>(mode);
  const bool redirectFailed = running->redirectFailed();
  running.reset();
  executor->shutdown();
  // A redirect failure during the run turns an otherwise normal stop into
  // exitInterceptionUnavailable.
  return redirectFailed ? proxy::exitInterceptionUnavailable : 0;
}
