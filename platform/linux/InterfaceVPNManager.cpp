/*
 * Derives a VPN status from the machine's network interfaces and watches for changes to it.
 * currentLinks sends one RTM_GETLINK dump over an rtnetlink socket of its own, and readLinks and
 * parseLink turn each reply into a LinkState: hardware type, IFF_UP, and the kind from the nested
 * link-info attribute. vpnStatusOf reduces those states to one status. The constructor binds a
 * second socket to link events and starts a watcher thread that polls it alongside a stop pipe,
 * which the destructor writes to before joining. Each wakeup rereads the status and posts a
 * notification only when it differs from the last one seen.
 */
#include "platform/linux/InterfaceVPNManager.h"

#include "platform/linux/FileDescriptor.h"
#include "platform/linux/NetlinkMessages.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// Kinds of virtual interfaces that VPN software brings up, besides tun.
constexpr std::array<std::string_view, 5> vpnKinds = {"wireguard", "ppp", "xfrm", "vti", "vti6"};

// A link counts as a VPN when its hardware type is PPP, when it is a tun device in tun mode, or
// when its kind is in vpnKinds.
bool isVPN(const LinkState& link) {
  if (link.type == ARPHRD_PPP) {
    return true;
  }
  if (link.kind == "tun") {
    // Only tun mode carries IP packets as VPNs do; tap mode (an Ethernet frame device) is
    // what virtual machines and emulators bring up.
    return link.type == ARPHRD_NONE;
  }
  for (const std::string_view kind : vpnKinds) {
    if (link.kind == kind) {
      return true;
    }
  }
  return false;
}

// Calls visit(type, payload) for each attribute in `bytes`; stops at the first that overruns.
template <typename Visit> void forEachAttribute(std::span<const std::uint8_t> bytes, Visit visit) {
  std::size_t offset = 0;
  while (offset + sizeof(rtattr) <= bytes.size()) {
    rtattr attribute{};
    std::memcpy(&attribute, bytes.data() + offset, sizeof attribute);
    // A length below the header size would never advance the walk, and one past the buffer would
    // read outside it, so either ends the walk.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size() - offset) {
      return;
    }
    const std::size_t header = netlinkAlign(sizeof(rtattr));
    visit(attribute.rta_type,
          bytes.subspan(offset + header,
                        attribute.rta_len - std::min<std::size_t>(header, attribute.rta_len)));
    // Records are padded to 4 bytes, so a 5-byte attribute moves the offset by 8.
    offset += netlinkAlign(attribute.rta_len);
  }
}

// Callers must pass at least sizeof(ifinfomsg) bytes; readLinks checks this before the memcpy.
LinkState parseLink(std::span<const std::uint8_t> payload) {
  ifinfomsg info{};
  std::memcpy(&info, payload.data(), sizeof info);
  LinkState link;
  link.type = info.ifi_type;
  link.administrativelyUp = (info.ifi_flags & IFF_UP) != 0;
  // Clamped so that subspan never starts past the end of the payload.
  const std::size_t attributesStart = std::min(netlinkAlign(sizeof(ifinfomsg)), payload.size());
  forEachAttribute(
      payload.subspan(attributesStart), [&](unsigned type, std::span<const std::uint8_t> value) {
        if (type != IFLA_LINKINFO) {
          return;
        }
        // IFLA_LINKINFO nests further attributes, and its IFLA_INFO_KIND child holds the kind
        // string.
        forEachAttribute(value, [&](unsigned infoType, std::span<const std::uint8_t> kind) {
          if (infoType == IFLA_INFO_KIND) {
            const auto* text = reinterpret_cast<const char*>(kind.data());
            // strnlen stops at the NUL or at the attribute's end, so a kind with no terminator is
            // still bounded.
            link.kind.assign(text, ::strnlen(text, kind.size()));
          }
        });
      });
  return link;
}

// Adds the links among the messages in `bytes`; `done` once the dump's end is seen.
// False on an error message.
bool readLinks(std::span<const std::uint8_t> bytes, std::vector<LinkState>& links, bool& done) {
  bool failed = false;
  forEachNetlinkMessage(bytes, [&](const nlmsghdr& header, std::span<const std::uint8_t> payload) {
    // Returning false stops the walk, so anything after the end marker in the same buffer is
    // ignored.
    if (header.nlmsg_type == NLMSG_DONE) {
      done = true;
      return false;
    }
    // Any error message fails the whole read, so no partial list leaves currentLinks.
    if (header.nlmsg_type == NLMSG_ERROR) {
      failed = true;
      return false;
    }
    if (header.nlmsg_type == RTM_NEWLINK && payload.size() >= sizeof(ifinfomsg)) {
      links.push_back(parseLink(payload));
    }
    return true;
  });
  return !failed;
}

} // namespace

// The first VPN link that is up returns connected at once. For example, [tun down, wireguard up]
// gives connected, [tun down] gives disconnected, and [eth0] or an empty list gives invalid.
VPNStatus vpnStatusOf(const std::vector<LinkState>& links) {
  bool anyVPN = false;
  for (const LinkState& link : links) {
    if (isVPN(link)) {
      if (link.administrativelyUp) {
        return VPNStatus::connected;
      }
      anyVPN = true;
    }
  }
  return anyVPN ? VPNStatus::disconnected : VPNStatus::invalid;
}

std::optional<std::vector<LinkState>> currentLinks() {
  // A fresh socket per call means this dump's replies are the only traffic that recv sees.
  const FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) {
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  // NLM_F_DUMP asks for every link, and AF_UNSPEC applies no family filter.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  if (::send(socket.get(), &request, request.header.nlmsg_len, 0) < 0) {
    return std::nullopt;
  }
  std::vector<LinkState> links;
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  // A dump can span several datagrams; the loop keeps reading until readLinks sets done on
  // NLMSG_DONE.
  for (bool done = false; !done;) {
    const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    // A closed socket, a receive error or an error message discards the links gathered so far.
    if (received <= 0 || !readLinks(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                              static_cast<std::size_t>(received)),
                                    links, done)) {
      return std::nullopt;
    }
  }
  return links;
}

InterfaceVPNManager::InterfaceVPNManager(EventLoop& mainQueue, DefaultNotificationCenter& center)
    : mainQueue_(mainQueue), center_(center) {
  const int eventSocket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // RTMGRP_LINK delivers messages for links being added, removed or changed.
  address.nl_groups = RTMGRP_LINK;
  if (eventSocket < 0 ||
      ::bind(eventSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Without link events the status is still read on every call; changes go unnoticed
    // and the wait ends with its time limit.
    if (eventSocket >= 0) {
      ::close(eventSocket);
    }
    return;
  }
  // The thread gets the event socket, which watch wraps, and only the read end of the stop pipe.
  watcher_ = std::thread(
      [this, eventSocket, stopSignal = stopPipe_[0]] { watch(eventSocket, stopSignal); });
}

InterfaceVPNManager::~InterfaceVPNManager() {
  // The thread is joinable only if the constructor started it. One byte on the pipe wakes poll,
  // and the pipe ends are closed only after the join.
  if (watcher_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    watcher_.join();
  }
  for (const int descriptor : stopPipe_) {
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }
}

// The handler runs later on the main queue and never inside this call.
void InterfaceVPNManager::loadFromPreferences(CompletionHandler handler) {
  mainQueue_.execute([handler = std::move(handler)] { handler(std::nullopt); });
}

VPNStatus InterfaceVPNManager::connectionStatus() const {
  const auto links = currentLinks();
  // A failed dump reads as invalid, the same as having no VPN interface.
  return links ? vpnStatusOf(*links) : VPNStatus::invalid;
}

void InterfaceVPNManager::watch(int eventSocket, int stopSignal) {
  const FileDescriptor events(eventSocket);
  // The baseline is read before waiting, so only a real change leads to a post.
  VPNStatus last = connectionStatus();
  std::array<pollfd, 2> waits{pollfd{eventSocket, POLLIN, 0}, pollfd{stopSignal, POLLIN, 0}};
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Stop is checked before draining, so a pending stop wins over pending events.
    if (waits[1].revents != 0) {
      return;
    }
    // The events only say that something changed: drain them and read the status anew
    // (an overrun, ENOBUFS, means the same).
    while (::recv(eventSocket, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 ||
           errno == ENOBUFS) {
    }
    // One dump runs per wakeup, however many event messages were drained.
    const VPNStatus now = connectionStatus();
    if (now != last) {
      last = now;
      center_.post(vpnStatusDidChangeNotification);
    }
  }
}

} // namespace velmora::platform
