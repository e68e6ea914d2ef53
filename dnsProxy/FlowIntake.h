#pragma once

#include "dnsProxy/Flow.h"
#include "dnsProxy/FlowChannelHandler.h"
#include "dnsProxy/ProxyCounters.h"
#include "dnsProxy/ResolverHealth.h"
#include "dnsProxy/Screening.h"
#include "dnsProxy/UpstreamLink.h"
#include "dnsProxy/UpstreamPool.h"
#include "dnsProxy/UpstreamResolver.h"
#include "platform/Channel.h"
#include "platform/ClientBootstrap.h"
#include "platform/TaskExecutor.h"
#include "platform/UDPFlow.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// Where a flow is registered while it lives: the provider's flow table. An intake holds it
// weakly and stops at its next step once it is gone.
class FlowRegistry {
public:
  virtual ~FlowRegistry() = default;
  // Takes `flow` out of the table of live flows; nothing when it is no longer there. Any
  // thread.
  virtual void removeFlow(const Flow& flow) = 0;
};

// The intake of one intercepted flow: opens the system flow, screens every datagram,
// answers DoH bootstrap look-ups itself, connects upstream trying each resolver in turn,
// then forwards one batch after another until the client or the upstream is done. Every
// path that ends the flow goes through closeUDPFlow.
//
// Lifetime: only its pending operation (the open, a read, a connect or a local answer)
// keeps an intake alive, as an Asio session is kept by its pending handler; it never keeps
// its registry alive. One operation is pending at a time, so its steps run one after
// another on whichever thread completes the operation.
class FlowIntake final : public std::enable_shared_from_this<FlowIntake> {
public:
  enum class Phase : std::uint8_t { opening, firstBatch, connecting, forwarding, closed };

  // What the intake works with.
  struct Parts {
    std::shared_ptr<platform::UDPFlow> udpFlow;
    // Registered, attached to udpFlow and given its initial endpoint.
    std::shared_ptr<Flow> flow;
    // The flow's upstream connector, on the flow's loop; none: every connect fails. Its
    // handlers are UpstreamChannelHandlers passing events to a FlowChannelHandler.
    std::shared_ptr<platform::ClientBootstrap> bootstrap;
    // Ready connections of the flow's loop, taken instead of connecting and given back when
    // the flow ends healthy; none: the flow always connects and closes its own.
    std::shared_ptr<UpstreamPool> pool = nullptr;
    // The order the flow tries the resolvers in, and where its answers and silences go.
    std::shared_ptr<ResolverHealth> health;
    // Runs the open task and the next-batch reads that may not start inline.
    std::shared_ptr<platform::TaskExecutor> executor;
    // Tried in order; must not be empty.
    std::shared_ptr<const std::vector<UpstreamResolver>> upstreams;
    std::weak_ptr<FlowRegistry> registry;
    // Where what the intake sees is counted.
    std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>();
  };

  // An intake in the opening phase. It also becomes the flow's upstream-closed hook: the
  // upstream ending the connection closes the client's flow at once, so its next query opens
  // a new flow and connection instead of vanishing into a dead one.
  [[nodiscard]] static std::shared_ptr<FlowIntake> create(Parts parts);

  // Submits the intake task (open, then the first batch) to the executor and returns. Once.
  void start();

  [[nodiscard]] Phase phase() const noexcept { return phase_.load(); }

private:
  using Batch = platform::DatagramBatch;
  using FlowError = platform::FlowError;

  explicit FlowIntake(Parts parts);

  [[nodiscard]] bool registryGone() const noexcept { return parts_.registry.expired(); }

  void open();
  void onOpened(std::optional<FlowError> error);
  void onFirstBatch(std::optional<Batch> batch, std::optional<FlowError> error);
  // On the flow's loop: a ready connection from the pool, else a connect of its own.
  void takeReadyConnection();
  // Tries the resolvers from connectOrder_[position] on.
  void connectToUpstream(std::size_t position);
  void onConnectOutcome(std::size_t position, platform::ConnectOutcome outcome);
  // Logs the flow's connection to `resolver`, made or taken, and records it as in use.
  void noteConnected(std::size_t resolver);
  void startForwarding(UpstreamLink link);
  // The client is done: on the loop, a healthy upstream channel goes back to the pool.
  void giveBackUpstream();
  void readNextDatagrams();
  void readNextBatch();
  void onNextBatch(std::optional<Batch> batch, std::optional<FlowError> error);

  // The lines a refused datagram is logged with; the first and later batches word them
  // differently.
  struct RefusalLines {
    std::string_view invalid;
    std::string_view doh;
  };

  // Logs the batch's arrival, takes its first endpoint and screens its first datagram.
  [[nodiscard]] ScreeningVerdict screenFirstDatagram(const Batch& batch);
  // Screens one datagram, counting the invalid ones and the DoH look-ups.
  [[nodiscard]] ScreeningVerdict screen(std::span<const std::uint8_t> datagram);
  // Screens each datagram of `batch` from index `from` on: a DoH bootstrap look-up is
  // answered SERVFAIL, a datagram under 12 bytes dropped, both logged and recorded as
  // readError; only the clean ones stay in `batch`, in order.
  void screenRest(Batch& batch, const RefusalLines& lines, std::size_t from = 1);
  // Answers a DoH bootstrap look-up with SERVFAIL, then records readError and closes.
  void answerDohLookupAndClose(const platform::FlowDatagram& query);
  // No resolver could be reached: answers each query of the first batch with SERVFAIL, then
  // closes.
  void answerWaitingQueriesAndClose();
  [[nodiscard]] static Batch servFailAnswers(std::span<const platform::FlowDatagram> queries);
  // Writes the answers to the client in one write, then runs `done`.
  void respondLocally(Batch answers, std::function<void()> done);
  void closeUDPFlow(std::optional<FlowError> error);
  // The client's side of closeUDPFlow alone, for a flow that has already invalidated itself.
  void closeSystemFlow(const std::optional<FlowError>& error);

  const Parts parts_;
  std::atomic<Phase> phase_{Phase::opening};
  // Its clean datagrams, set while connecting; sent on the new connection.
  Batch firstBatch_;
  // Resolver indices in the order this flow tries them; set when it starts connecting.
  std::vector<std::size_t> connectOrder_;
  // Set once connected: every later batch goes on it.
  std::shared_ptr<platform::Channel> channel_;
  // The whole link and the flow's handler on it, for giving the channel back; set on the
  // loop, read there.
  UpstreamLink link_;
  std::shared_ptr<FlowChannelHandler> flowHandler_;
  // Next-batch reads whose start is still on some thread's stack; a completion that finds one
  // there came inline (or raced the start's return) and hands the next read to the executor.
  std::atomic<int> readsStarting_{0};
};

} // namespace velmora::proxy
