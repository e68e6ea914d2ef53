#pragma once

#include "dnsProxy/Connection.h"
#include "dnsProxy/Guarded.h"
#include "dnsProxy/ProxyCounters.h"
#include "dnsProxy/ResolverHealth.h"
#include "platform/Channel.h"
#include "platform/EventLoop.h"
#include "platform/NWEndpoint.h"
#include "platform/TaskHandle.h"
#include "platform/UDPFlow.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// Now, in seconds of the monotonic clock from an arbitrary start: the production clock of
// Flow::lastActivityTime. Only differences of its values mean anything.
[[nodiscard]] double monotonicSeconds() noexcept;

// One client flow: one querying socket of one application. Turns each batch of query
// datagrams into Connections on the flow's upstream channel, writes every answer back to
// the system flow as its own datagram, and closes itself 5 s after invalidate().
//
// Threads: the provider calls in from its own threads; every member below says where it
// may run. Work on connections, answers and timers runs on the flow's event loop.
class Flow : public std::enable_shared_from_this<Flow> {
public:
  enum class State : std::uint8_t { fresh, opened, closed, openError, readError, completed };

  // onDestroy and the upstream-closed hook; both should refer to their owner weakly.
  using FlowCallback = std::function<void(const std::shared_ptr<Flow>&)>;
  // Monotonic seconds (monotonicSeconds in production): the clock of lastActivityTime.
  using Clock = std::function<double()>;

  static constexpr std::chrono::nanoseconds closeDelay = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds rereadDelay = std::chrono::seconds(2);
  // Queries a flow keeps waiting for their answers; a batch that would pass it ends the flow.
  static constexpr std::size_t maximumPendingQueries = 4096;

  // A fresh flow with a random id, last active now by `clock`, counting what it forwards
  // and returns in `counters`; logs "✅ FLOW init ✅". Any thread.
  [[nodiscard]] static std::shared_ptr<Flow>
  create(std::shared_ptr<platform::EventLoop> eventLoop, std::uint32_t token, std::string originDns,
         FlowCallback onDestroy, Clock clock,
         std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>());
  // Closes the upstream channel given to handle(), if it is still open.
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Stores the system flow, replacing any earlier one. Any thread.
  void attach(std::shared_ptr<platform::UDPFlow> udpFlow);
  // Answers are written as sent by the latest endpoint given here. Any thread.
  void updateNetworkEndpoint(platform::NWEndpoint endpoint);
  // The system flow is open: answers may be written to it from now on. Any thread.
  void markOpened();
  // The upstream channel is connected: records `opened`, counts as activity and asks for a
  // read. On the loop.
  void handle(const std::shared_ptr<platform::Channel>& channel);
  // Forwards one batch of query datagrams on `channel`, one Connection each, in order; those
  // that cannot be tagged are answered FORMERR instead, together in one write.
  // Any thread: off the loop the batch is posted to it (and dropped if the flow is gone).
  void sendPackets(std::vector<std::vector<std::uint8_t>> datas,
                   std::shared_ptr<platform::Channel> channel);
  // Schedules the close step 5 s from now; each call schedules one. Any thread.
  void invalidate();
  // Ends the flow now, to free what it holds: invalidates it, closes the system flow (the
  // client's next datagram opens a new flow) and the upstream channel. Any thread.
  void end();

  // The outcome the flow records (state()); none of them ends the flow by itself. Any thread.
  // The system flow could not be opened, or no upstream could be connected.
  void failOpen() noexcept { state_.store(State::openError); }
  // A datagram read failed, a datagram was refused, or the upstream channel failed.
  void failRead() noexcept { state_.store(State::readError); }
  // The client has nothing more to send.
  void complete() noexcept { state_.store(State::completed); }

  // Where the flow reports how its upstream answers: the resolver its channel goes to, that
  // resolver list's health (none: not reported), and the time from the first answered
  // query's write to its answer (for sizing the loop's ready connections; may be empty). On
  // the loop, before the first query.
  struct UpstreamReports {
    std::size_t resolver = 0;
    std::shared_ptr<ResolverHealth> health;
    std::function<void(std::chrono::nanoseconds)> firstAnsweredAfter = nullptr;
  };
  void setUpstreamReports(UpstreamReports reports);
  // On the loop. Lets go of the upstream channel when it can serve another flow: still open
  // and no query awaiting its answer. The flow then no longer uses it, nor closes it when it
  // goes away. False, and nothing changes, otherwise.
  [[nodiscard]] bool releaseUpstreamChannel();

  // Called (on the loop) when the upstream ends or breaks the connection while the flow is
  // still live: the flow is then marked readError and invalidated already; the hook lets the
  // flow's intake close the client's system flow at once. Set before connecting.
  void setOnUpstreamClosed(FlowCallback onUpstreamClosed);

  // --- Used by the channel's handler, on the loop.
  // Upstream bytes arrived: the flow is alive as of now.
  void noteActivity() noexcept { lastActivityTime_.store(clock_()); }
  // Writes the answers, in order, to the system flow in one write (dropped with a line when
  // there is no system flow, it is not open, or no endpoint is known). Returns before the
  // write completes.
  void sendResponseToSystem(std::vector<std::vector<std::uint8_t>> answers);
  // Asks for a channel read 2 s from now, unless one is already pending.
  void initRereading(std::shared_ptr<platform::Channel> channel);
  // Retires the oldest pending connection whose query carries the answer's message id; it
  // leaves the deadline list and never times out.
  void retireAnsweredConnection(std::span<const std::uint8_t> answer);
  // The upstream ended the stream: queries still awaiting an answer count against the
  // resolver; then readError, invalidate, and the upstream-closed hook, unless the flow was
  // invalidated before. On the loop.
  void upstreamClosed();
  // The upstream channel failed: as upstreamClosed, without its line.
  void upstreamFailed();

  // --- Fields; any thread.
  // Whether markOpened has run: the one notion of "opened" that a decision reads.
  [[nodiscard]] bool isFlowOpened() const { return systemSide_.lock()->opened; }
  // The flow's last recorded phase; no decision reads it. `opened` records the upstream
  // connection (handle), not the system flow.
  [[nodiscard]] State state() const noexcept { return state_.load(); }
  // Monotonic seconds by the flow's clock of the last sign of life (creation, handle,
  // upstream bytes).
  [[nodiscard]] double lastActivityTime() const noexcept { return lastActivityTime_.load(); }
  [[nodiscard]] std::int64_t id() const noexcept { return id_; }
  [[nodiscard]] const std::string& logPrefix() const noexcept { return logPrefix_; }
  [[nodiscard]] const std::shared_ptr<platform::EventLoop>& eventLoop() const noexcept {
    return eventLoop_;
  }
  [[nodiscard]] std::uint32_t token() const noexcept { return token_; }
  [[nodiscard]] const std::string& originDns() const noexcept { return originDns_; }

  // Connections sent and not yet retired. On the loop.
  [[nodiscard]] std::size_t connectionCountForTest() const noexcept { return connections_.size(); }

private:
  // A written query waiting for its answer until `deadline` (on the loop's clock).
  struct PendingConnection {
    std::optional<std::uint16_t> messageId;
    std::shared_ptr<Connection> connection;
    platform::EventLoop::Clock::time_point deadline;
  };

  // What the provider's threads set and the loop reads when it writes an answer or closes.
  struct SystemSide {
    std::shared_ptr<platform::UDPFlow> udpFlow;
    std::optional<platform::NWEndpoint> networkEndpoint;
    bool opened = false;
    // invalidate() has run: the flow is on its way out, and an upstream close is no news.
    bool invalidated = false;
    FlowCallback onUpstreamClosed;
    // The upstream channel serves this flow alone; it is closed when the flow goes away
    // rather than left open until the upstream speaks or drops it.
    std::weak_ptr<platform::Channel> upstreamChannel;
  };

  Flow(std::shared_ptr<platform::EventLoop> eventLoop, std::uint32_t token, std::string originDns,
       FlowCallback onDestroy, Clock clock, std::shared_ptr<ProxyCounters> counters);

  void sendPacketsOnLoop(std::vector<std::vector<std::uint8_t>> datas, platform::Channel& channel);
  [[nodiscard]] std::vector<std::shared_ptr<Connection>>
  createConnections(std::vector<std::vector<std::uint8_t>> packets);
  void onError(const std::shared_ptr<Connection>& connection);
  // The connection's query is written: it waits for its answer until `deadline`.
  void awaitAnswer(const std::shared_ptr<Connection>& connection,
                   platform::EventLoop::Clock::time_point deadline);
  void armDeadlineTask(platform::EventLoop::Clock::time_point deadline);
  void timeOutOverdueConnections();
  // The upstream is gone: readError, invalidate, then the upstream-closed hook; `line` first,
  // when not empty. Nothing when the flow was invalidated before.
  void endForUpstream(std::string_view line);
  // Queries still awaiting an answer when the channel ends count against its resolver.
  void reportUnansweredToHealth();
  void closeStep();

  const std::shared_ptr<platform::EventLoop> eventLoop_;
  const std::uint32_t token_;
  const std::string originDns_;
  const FlowCallback onDestroy_;
  const std::int64_t id_;
  const std::string logPrefix_;
  const Clock clock_;
  const std::shared_ptr<ProxyCounters> counters_;

  // The last write wins: several parties record an outcome and no transition is checked.
  std::atomic<State> state_{State::fresh};
  std::atomic<double> lastActivityTime_;

  Guarded<SystemSide> systemSide_;

  // Confined to the loop: no lock.
  // In send order, which is deadline order: every query waits the same noAnswerTimeout.
  // One scheduled task serves them all, armed for the earliest deadline while any wait.
  std::deque<PendingConnection> connections_;
  bool deadlineTaskArmed_ = false;
  platform::TaskHandle repeatTask_;
  bool rereadPending_ = false;
  UpstreamReports reports_;
};

} // namespace velmora::proxy
