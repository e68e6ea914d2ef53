#pragma once

#include "platform/DefaultNotificationCenter.h"
#include "platform/EventLoop.h"
#include "platform/VPNManager.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {

// One network interface as the VPN status sees it.
struct LinkState {
  std::string kind;                // rtnetlink link kind ("tun", "wireguard", ...), may be empty
  std::uint16_t type = 0;          // ARPHRD_* hardware type
  bool administrativelyUp = false; // IFF_UP
};

// VPN status from interfaces: a VPN-kind interface (tun in tun mode, not tap; wireguard,
// ppp, ipsec) that is up means connected; only down ones, disconnected; none, invalid.
[[nodiscard]] VPNStatus vpnStatusOf(const std::vector<LinkState>& links);

// The interfaces of this network namespace, read now through rtnetlink; nullopt when
// the kernel cannot be asked.
[[nodiscard]] std::optional<std::vector<LinkState>> currentLinks();

// The VPN manager of a Linux run. The status is read from the interfaces on every call;
// a watcher thread follows rtnetlink link events and posts the status-change
// notification (delivered on each observer's queue, the main queue here) whenever the
// status differs from the one seen before.
class InterfaceVPNManager final : public VPNManager {
public:
  // `mainQueue` and `center` must outlive the manager.
  InterfaceVPNManager(EventLoop& mainQueue, DefaultNotificationCenter& center);
  // Stops and joins the watcher.
  ~InterfaceVPNManager() override;
  InterfaceVPNManager(const InterfaceVPNManager&) = delete;
  InterfaceVPNManager& operator=(const InterfaceVPNManager&) = delete;

  // There is nothing to load here; the handler answers on the main queue.
  void loadFromPreferences(CompletionHandler handler) override;
  [[nodiscard]] VPNStatus connectionStatus() const override;

private:
  void watch(int eventSocket, int stopSignal);

  EventLoop& mainQueue_;
  DefaultNotificationCenter& center_;
  int stopPipe_[2] = {-1, -1};
  std::thread watcher_;
};

} // namespace velmora::platform
