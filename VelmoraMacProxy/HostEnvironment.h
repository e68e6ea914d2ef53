#pragma once

#include "platform/CurrentHost.h"
#include "platform/DNSProxyManager.h"
#include "platform/EventLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListReader.h"
#include "platform/SystemExtensionManager.h"
#include "platform/VPNManager.h"

#include <filesystem>

namespace velmora::host {

// The platform services the host application uses, all living as long as the process.
struct HostEnvironment {
  platform::EventLoop& mainQueue;
  platform::SystemExtensionManager& systemExtensionManager;
  platform::DNSProxyManager& dnsProxyManager;
  platform::VPNManager& vpnManager;
  platform::NotificationCenter& notificationCenter;
  const platform::CurrentHost& currentHost;
  const platform::PropertyListReader& propertyListReader;
  // The agent state file (the fixed path, under a root prefix in tests).
  std::filesystem::path agentStatePath;
};

} // namespace velmora::host
