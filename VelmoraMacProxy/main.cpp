// velmora-agent: the host application on Linux, wired to the Linux stand-ins.
#include "VelmoraMacProxy/AgentCommandLine.h"
#include "VelmoraMacProxy/AgentState.h"
#include "VelmoraMacProxy/AppDelegate.h"
#include "platform/AsioEventLoop.h"
#include "platform/DefaultNotificationCenter.h"
#include "platform/StderrUnifiedLog.h"
#include "platform/linux/ExecutableSystemExtensionManager.h"
#include "platform/linux/InterfaceVPNManager.h"
#include "platform/linux/LibplistPropertyListReader.h"
#include "platform/linux/MachineInfoHost.h"
#include "platform/linux/SignalApplication.h"
#include "platform/linux/StoreDNSProxyManager.h"
#include "shared/Version.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace velmora;
  // Skips the program name; with argc 0 the range is empty instead of starting past argv.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const host::AgentCommandLine commandLine = host::parseAgentCommandLine(arguments);
  if (!commandLine.options) {
    // Bad arguments end with exit status 2 before anything is built.
    std::fprintf(stderr, "velmora-agent: %s\n", commandLine.error.c_str());
    return 2;
  }
  const host::AgentOptions& options = *commandLine.options;
  if (options.showHelp) {
    // fwrite with the explicit size prints the usage text without needing a terminating null.
    std::fwrite(host::agentUsage().data(), 1, host::agentUsage().size(), stdout);
    return 0;
  }
  if (options.showVersion) {
    // Converted to std::string because printf needs a null-terminated string.
    std::printf("velmora-agent %s\n", std::string(releaseVersion()).c_str());
    return 0;
  }
  // Set before any of the objects below are built.
  platform::StderrUnifiedLog::instance().setMinimumLevel(options.logLevel);

  // An empty root means the real filesystem root; root also prefixes the agent state path below.
  const std::filesystem::path root = options.root.empty() ? "/" : options.root;
  const auto mainLoop = platform::AsioEventLoop::create();
  platform::DefaultNotificationCenter notificationCenter;
  platform::ExecutableSystemExtensionManager systemExtensionManager(
      options.extensionPath.empty()
          ? platform::ExecutableSystemExtensionManager::defaultExtensionPath()
          : std::filesystem::path(options.extensionPath));
  platform::StoreDNSProxyManager dnsProxyManager(options.storePath, *mainLoop);
  platform::InterfaceVPNManager vpnManager(*mainLoop, notificationCenter);
  const platform::MachineInfoHost currentHost(root);
  const platform::LibplistPropertyListReader propertyListReader;

  // Everything passed in the environment is declared above the delegate, so it is destroyed after
  // the delegate.
  host::AppDelegate delegate(
      host::HostEnvironment{*mainLoop, systemExtensionManager, dnsProxyManager, vpnManager,
                            notificationCenter, currentHost, propertyListReader,
                            root / std::filesystem::path(host::agentStatePath).relative_path()});
  platform::SignalApplication(mainLoop).run(delegate);
  return 0;
}
