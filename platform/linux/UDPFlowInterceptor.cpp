/*
 * Implements the receive side of the flow interceptor. `create()` binds every listen socket and an
 * eventfd, then starts one thread running `run()`. `run()` polls the sockets plus the eventfd,
 * drains readable sockets in `recvmmsg` batches, and sweeps idle flows periodically. Each datagram
 * is keyed by socket, client address and port, and local address. `deliver()` queues it on the
 * matching flow, or `offerNewFlow()` builds a flow and offers it, answering REFUSED when the flow
 * is declined. Other threads touch only the atomics and the eventfd; `flows_` and `readersToWake_`
 * belong to the receive thread.
 */
#include "platform/linux/UDPFlowInterceptor.h"

#include "platform/UnifiedLog.h"
#include "platform/linux/LoopbackAddress.h"
#include "platform/linux/RefusedAnswer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

using Clock = InterceptedUDPFlow::Clock;

// One recvmmsg call takes up to this many datagrams of up to this size; a longer datagram
// is truncated by the kernel and dropped here (no DNS query over UDP comes near it).
constexpr std::size_t batchSize = 64;
// The payload buffer holds `batchSize` slots of this size: 64 × 4096 = 262144 bytes for the
// receive thread.
constexpr std::size_t slotSize = 4096;
// Batches read from one socket before the others get their turn.
constexpr int roundsPerSocket = 16;

// The destination address of a datagram that arrived on a wildcard socket.
LocalAddress destinationOf(msghdr& message, int family) {
  // Only the pktinfo header of the socket's family is expected, so the fields of the other family
  // are left as default-constructed.
  LocalAddress local;
  local.family = family;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      local.v4 = info.ipi_addr;
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      local.v6 = info.ipi6_addr;
      local.interfaceIndex = info.ipi6_ifindex;
    }
  }
  return local;
}

NWEndpoint endpointOf(const LocalAddress& local, std::uint16_t port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Any family other than AF_INET is formatted as IPv6.
  if (local.family == AF_INET) {
    inet_ntop(AF_INET, &local.v4, text.data(), text.size());
  } else {
    inet_ntop(AF_INET6, &local.v6, text.data(), text.size());
  }
  return {text.data(), port};
}

} // namespace

struct UDPFlowInterceptor::Received {
  std::span<const std::uint8_t> bytes;
  SocketAddress client;
  LocalAddress local;
};

// The seed puts the socket index above the port, so the same client on two sockets starts from
// different values. Each 16-byte address is mixed as two 8-byte words, and one more multiply is
// applied to the result.
std::size_t UDPFlowInterceptor::FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  // Eight bytes at a time with a multiply-rotate mix: every datagram is looked up.
  std::uint64_t hash = (std::uint64_t{key.socketIndex} << 16) ^ key.clientPort;
  const auto mix = [&hash](const std::array<std::uint8_t, 16>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      hash = std::rotl((hash ^ word) * 0x9E3779B97F4A7C15ull, 29);
    }
  };
  mix(key.clientAddress);
  mix(key.localAddress);
  return static_cast<std::size_t>(hash * 0xBF58476D1CE4E5B9ull);
}

std::variant<std::unique_ptr<UDPFlowInterceptor>, std::string>
UDPFlowInterceptor::create(const std::vector<NWEndpoint>& listen, FlowOffer offer,
                           Settings settings) {
  std::vector<std::shared_ptr<UDPListenSocket>> sockets;
  for (const NWEndpoint& endpoint : listen) {
    auto bound = UDPListenSocket::bind(endpoint);
    if (auto* error = std::get_if<std::string>(&bound)) {
      // The sockets bound so far are dropped with the local vector; no partial interceptor is
      // returned.
      return std::move(*error);
    }
    sockets.push_back(std::get<std::shared_ptr<UDPListenSocket>>(std::move(bound)));
    if (!isLoopbackAddress(endpoint.host())) {
      // Every query answered here carries the account's token, whoever sent it.
      unifiedLog().write({"com.velmora.agent.VelmoraMacProxy.dnsProxy", "Interception"},
                         LogLevel::defaultLevel,
                         "⚠️ listening on " + endpoint.description() +
                             ", beyond loopback: anyone who can reach it may resolve through this "
                             "proxy with the account's token");
    }
  }
  // Non-blocking so `wake()` never blocks. Writes add to one counter, so several wakes before the
  // thread reads collapse into one readable event.
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    return std::string("cannot create an eventfd: ") + std::strerror(errno);
  }
  std::unique_ptr<UDPFlowInterceptor> interceptor(
      new UDPFlowInterceptor(std::move(sockets), std::move(offer), settings, wakeFd));
  // The thread starts only after construction, so `run()` sees every member. The raw pointer stays
  // valid because the destructor joins the thread.
  interceptor->thread_ = std::thread([raw = interceptor.get()] { raw->run(); });
  return interceptor;
}

UDPFlowInterceptor::UDPFlowInterceptor(std::vector<std::shared_ptr<UDPListenSocket>> sockets,
                                       FlowOffer offer, Settings settings, int wakeFd)
    : sockets_(std::move(sockets)), offer_(std::move(offer)), settings_(settings), wakeFd_(wakeFd) {
}

UDPFlowInterceptor::~UDPFlowInterceptor() {
  // Stored before `wake()`, so the thread sees it when it rechecks `stopping_` after reading the
  // eventfd.
  stopping_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  // A read still waiting holds whatever its reader captured, often the flow itself; drop
  // those reads so nothing outlives the interception.
  for (auto& [key, flow] : flows_) {
    // Runs after the join, so the thread-confined map is no longer in use.
    flow->discardPendingRead();
  }
  ::close(wakeFd_);
}

std::vector<NWEndpoint> UDPFlowInterceptor::boundEndpoints() const {
  std::vector<NWEndpoint> endpoints;
  for (const auto& socket : sockets_) {
    endpoints.push_back(socket->boundEndpoint());
  }
  return endpoints;
}

void UDPFlowInterceptor::closeAllFlows() {
  // Only a flag and a wake: `flows_` is confined to the receive thread, which does the closing.
  closeAllRequested_.store(true, std::memory_order_release);
  wake();
}

void UDPFlowInterceptor::wake() {
  const std::uint64_t one = 1;
  // A failed write is ignored; a pending nonzero counter already leaves the eventfd readable.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void UDPFlowInterceptor::run() {
  // A batch thread never preempts on wake-up: under load the event loops finish what they
  // hold while datagrams gather, so this thread takes them in larger batches instead of
  // interrupting a loop every few datagrams. An idle CPU still runs it at once.
  const sched_param batchPriority{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batchPriority);
  std::vector<pollfd> watched;
  for (const auto& socket : sockets_) {
    watched.push_back({socket->fd(), POLLIN, 0});
  }
  // The wake descriptor is last, so `watched.back()` is it and indices 0 to n−1 match `sockets_`.
  watched.push_back({wakeFd_, POLLIN, 0});
  // A quarter of `idleTime`, kept between 10 ms and 1 s: the default 1000 ms gives 250 ms.
  const auto sweepInterval = std::clamp<Clock::duration>(
      settings_.idleTime / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  auto nextSweep = Clock::now() + sweepInterval;

  while (!stopping_.load(std::memory_order_acquire)) {
    const auto untilSweep =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now());
    // The wait until the sweep is rounded down, plus one so poll does not return just before it
    // and spin. An overdue sweep gives 0 + 1 = 1 ms.
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, untilSweep.count()) + 1);
    // EINTR just goes around again; any other poll error ends the loop and the thread.
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
      break;
    }
    if ((watched.back().revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
      if (stopping_.load(std::memory_order_acquire)) {
        break;
      }
      // The exchange clears the request, so several `closeAllFlows` calls before this point close
      // the flows once.
      if (closeAllRequested_.exchange(false, std::memory_order_acq_rel)) {
        closeEveryFlow();
      }
    }
    for (std::uint32_t i = 0; i < sockets_.size(); ++i) {
      // Any event, errors included, leads to a drain; drain returns as soon as `recvmmsg` yields
      // nothing.
      if (watched[i].revents != 0) {
        drain(i);
      }
    }
    const auto now = Clock::now();
    if (now >= nextSweep) {
      sweep(now);
      nextSweep = now + sweepInterval;
    }
  }
}

void UDPFlowInterceptor::drain(std::uint32_t socketIndex) {
  // Reused by every call; only this thread reads.
  static thread_local std::vector<std::uint8_t> payloads(batchSize * slotSize);
  static thread_local std::array<mmsghdr, batchSize> messages{};
  static thread_local std::array<iovec, batchSize> vectors{};
  static thread_local std::array<sockaddr_storage, batchSize> sources{};
  alignas(cmsghdr) static thread_local std::array<
      std::array<char, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))>, batchSize>
      controls{};

  const UDPListenSocket& socket = *sockets_[socketIndex];
  // At most 16 × 64 = 1024 datagrams per call, so one busy socket cannot starve the others.
  for (int round = 0; round < roundsPerSocket; ++round) {
    for (std::size_t i = 0; i < batchSize; ++i) {
      // The headers are rebuilt each round because `recvmmsg` overwrites the name length, control
      // length and flags.
      vectors[i] = {payloads.data() + i * slotSize, slotSize};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      // Only wildcard sockets need pktinfo to learn which local address a datagram was sent to.
      if (socket.isWildcard()) {
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
      }
    }
    const int count = ::recvmmsg(socket.fd(), messages.data(), batchSize, MSG_DONTWAIT, nullptr);
    // Nothing waiting (or an error): return to poll.
    if (count <= 0) {
      return;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      msghdr& header = messages[i].msg_hdr;
      if ((header.msg_flags & MSG_TRUNC) != 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Received datagram;
      // These bytes point into the reused slot and are overwritten by the next round.
      datagram.bytes = {payloads.data() + i * slotSize, messages[i].msg_len};
      std::memcpy(&datagram.client.storage, &sources[i], header.msg_namelen);
      datagram.client.length = header.msg_namelen;
      datagram.local =
          socket.isWildcard() ? destinationOf(header, socket.family()) : socket.localAddress();
      deliver(socketIndex, datagram, now);
    }
    // After the whole batch is queued, each waiting reader is woken once, however many of its
    // datagrams arrived.
    for (auto& flow : readersToWake_) {
      flow->wakeReader();
    }
    readersToWake_.clear();
    // A short batch means the socket is empty for now.
    if (static_cast<std::size_t>(count) < batchSize) {
      return;
    }
  }
}

void UDPFlowInterceptor::deliver(std::uint32_t socketIndex, const Received& datagram,
                                 Clock::time_point now) {
  // The port stays in network byte order; an IPv4 address fills the first 4 of 16 bytes and the
  // rest stay zero.
  FlowKey key;
  key.socketIndex = socketIndex;
  if (datagram.client.family() == AF_INET) {
    sockaddr_in client{};
    std::memcpy(&client, &datagram.client.storage, sizeof client);
    key.clientPort = client.sin_port;
    std::memcpy(key.clientAddress.data(), &client.sin_addr, sizeof client.sin_addr);
    std::memcpy(key.localAddress.data(), &datagram.local.v4, sizeof datagram.local.v4);
  } else if (datagram.client.family() == AF_INET6) {
    sockaddr_in6 client{};
    std::memcpy(&client, &datagram.client.storage, sizeof client);
    key.clientPort = client.sin6_port;
    std::memcpy(key.clientAddress.data(), &client.sin6_addr, sizeof client.sin6_addr);
    std::memcpy(key.localAddress.data(), &datagram.local.v6, sizeof datagram.local.v6);
  } else {
    // Datagrams from any other family are ignored.
    return;
  }

  if (const auto found = flows_.find(key); found != flows_.end()) {
    switch (found->second->enqueue(datagram.bytes, now)) {
    case InterceptedUDPFlow::Arrival::queued:
      return;
    case InterceptedUDPFlow::Arrival::queuedReaderWaiting:
      // A flow appears at most once in the wake list even if several of its datagrams arrived in
      // one batch.
      if (std::find(readersToWake_.begin(), readersToWake_.end(), found->second) ==
          readersToWake_.end()) {
        readersToWake_.push_back(found->second);
      }
      return;
    case InterceptedUDPFlow::Arrival::dropped:
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    case InterceptedUDPFlow::Arrival::readClosed:
      // A flow whose reads have closed is replaced: the break falls through, and this datagram
      // opens and is offered as a new flow.
      flows_.erase(found);
      break;
    }
  }
  offerNewFlow(socketIndex, key, datagram, now);
}

void UDPFlowInterceptor::offerNewFlow(std::uint32_t socketIndex, const FlowKey& key,
                                      const Received& datagram, Clock::time_point now) {
  const auto& socket = sockets_[socketIndex];
  NWEndpoint local = socket->isWildcard()
                         ? endpointOf(datagram.local, socket->boundEndpoint().port())
                         : socket->boundEndpoint();
  auto flow = std::make_shared<InterceptedUDPFlow>(socket, datagram.client, datagram.local, local,
                                                   settings_.queueLimit);
  // Queued before the offer so the new flow's first read finds it; a fresh queue takes it, so the
  // result is not checked.
  [[maybe_unused]] const auto queued = flow->enqueue(datagram.bytes, now);
  // Only an accepted flow is stored; a declined client's next datagram is offered again.
  if (offer_(flow, local)) {
    flows_.emplace(key, std::move(flow));
    return;
  }
  DatagramBatch refusals;
  for (const FlowDatagram& query : flow->takeQueued()) {
    // Queries from which no REFUSED answer can be made get no reply.
    if (auto refused = makeRefusedAnswer(query.bytes)) {
      refusals.push_back({std::move(*refused), local});
    }
  }
  [[maybe_unused]] const int error = socket->send(refusals, datagram.client, datagram.local);
}

void UDPFlowInterceptor::sweep(Clock::time_point now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->second->isReadClosed()) {
      // Read-closed flows leave the map here even when no new datagram arrives to replace them.
      it = flows_.erase(it);
      continue;
    }
    // Flows that still hold a waiting query get the longer `unansweredIdleTime` instead of
    // `idleTime`.
    it->second->expireIfIdle(now, settings_.idleTime, settings_.unansweredIdleTime);
    ++it;
  }
}

void UDPFlowInterceptor::closeEveryFlow() {
  // The map is emptied first, so any client's next datagram is offered as a new flow; each old
  // flow's reads then complete empty.
  auto closing = std::exchange(flows_, {});
  for (auto& [key, flow] : closing) {
    flow->closeReadWithError(std::nullopt);
  }
}

} // namespace velmora::platform
