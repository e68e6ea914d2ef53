/*
 * Drives AsioChannel through AsioClientBootstrap against real sockets on loopback, with the test
 * thread playing the peer through blocking Asio calls. The fixture starts one AsioEventLoop per
 * test and connects with a RecordingHandler that every connection shares. It then waits on a
 * promise for the connect outcome, which must arrive on the loop thread. RecordingHandler stores
 * read bytes and event names under one mutex and wakes waiters through a condition variable, so
 * the test thread can block until the loop thread has delivered enough. The tests cover end of
 * stream, resets, a full write queue, closing inside a read, concurrent writers, gather writes,
 * connect failures and timeouts, and group shutdown.
 */
#include "platform/AsioChannel.h"

#include "platform/AsioClientBootstrap.h"
#include "platform/AsioEventLoop.h"
#include "platform/AsioEventLoopGroup.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

// Upper bound for every wait on the loop thread, so a broken channel fails the test instead of
// hanging it.
constexpr auto waitLimit = 10s;

// Records the inbound events of a channel; the test waits on them.
class RecordingHandler final : public ChannelInboundHandler {
public:
  // Runs on the loop thread. The bytes and read-begin are stored before any close. An inactive
  // delivered from inside close would therefore land between read-begin and read-end, and the
  // close-on-read test expects it only after read-end.
  void channelRead(Channel& channel, ByteBuffer& data) override {
    const auto span = data.readableSpan();
    {
      const std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), span.begin(), span.end());
      // No notify here: the record of read-end below wakes waitForBytes once the read returns.
      events_.push_back("read-begin");
    }
    if (closeOnRead_) {
      channel.close();
    }
    record("read-end");
  }
  void errorCaught(Channel&, const std::error_code&) override { record("error"); }
  void channelInactive(Channel& channel) override {
    // The channel must already report itself inactive by the time the handler hears of it.
    EXPECT_FALSE(channel.isActive());
    record("inactive");
  }

  void closeOnRead() { closeOnRead_ = true; }

  bool waitForBytes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waitLimit, [&] { return bytes_.size() >= count; });
  }
  // Only the last event counts, so an inactive followed by any later event would not satisfy this
  // wait.
  bool waitForInactive() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waitLimit,
                             [&] { return !events_.empty() && events_.back() == "inactive"; });
  }
  Bytes bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Events other than the reads themselves.
  std::vector<std::string> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

private:
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
  // Every event wakes every waiter, and each waiter rechecks its own predicate.
  void record(std::string event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Bytes bytes_;
  std::vector<std::string> events_;
  // Read on the loop thread in channelRead; the one test that sets it does so before connecting.
  bool closeOnRead_ = false;
};

// A loopback TCP server driven synchronously by the test.
class LoopbackServer {
public:
  // Port 0 lets the kernel pick a free port, read back through port(). The acceptor already
  // listens after construction, so a connect can complete before accept() is called. The context
  // is never run because accept() is synchronous.
  LoopbackServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::socket accept() { return acceptor_.accept(); }

private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
};

class AsioChannelTest : public ::testing::Test {
protected:
  void SetUp() override { loop_->start(); }
  // stop, then join; join returning nullopt means the loop thread ended without reporting an
  // error.
  void TearDown() override {
    loop_->stop();
    EXPECT_EQ(loop_->join(), std::nullopt);
  }

  // Connects to `host`:`port` with a fresh RecordingHandler; waits for the outcome.
  ConnectOutcome connect(const std::string& host, std::uint16_t port,
                         std::chrono::nanoseconds timeout = 3s) {
    // Every channel gets the same handler_, so tests read its events directly. The outcome
    // callback captures the promise by reference, which holds only because this function blocks
    // until the value is set.
    auto bootstrap = AsioClientBootstrap::create(
        loop_, [this](Channel&) { return handler_; }, timeout);
    std::promise<ConnectOutcome> outcome;
    bootstrap->connect(host, port, [&, loop = loop_](ConnectOutcome result) {
      EXPECT_TRUE(loop->inEventLoop()) << "connect outcomes are reported on the loop";
      outcome.set_value(std::move(result));
    });
    auto future = outcome.get_future();
    // On a timeout this records a failure, but get() below still blocks.
    EXPECT_EQ(future.wait_for(waitLimit), std::future_status::ready);
    return future.get();
  }

  // The loop and handler exist before SetUp starts the loop, and server_ is already listening
  // before any test connects.
  std::shared_ptr<AsioEventLoop> loop_ = AsioEventLoop::create();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  LoopbackServer server_;
};

TEST_F(AsioChannelTest, DeliversReadsThenEndOfStreamAsInactiveWithoutError) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();
  EXPECT_TRUE(outcome.channel->isActive());

  // The second write is sent only after all five bytes of the first have been delivered; 11 counts
  // both.
  asio::write(peer, asio::buffer(std::string("hello")));
  ASSERT_TRUE(handler_->waitForBytes(5));
  asio::write(peer, asio::buffer(std::string(" world")));
  ASSERT_TRUE(handler_->waitForBytes(11));
  // An orderly close ends the stream, which must be reported as inactive with no error event.
  peer.close();

  ASSERT_TRUE(handler_->waitForInactive());
  EXPECT_EQ(handler_->bytes(), (Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
  for (const auto& event : handler_->events()) {
    EXPECT_NE(event, "error") << "the peer ending the stream is not an error";
  }
  EXPECT_FALSE(outcome.channel->isActive());
}

TEST_F(AsioChannelTest, ABurstLargerThanOneReadArrivesWholeAndInOrder) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();

  // Many reads' worth at once, and then the end of the stream right behind it.
  Bytes burst(300 * 1024);
  // The pattern makes bytes at different offsets differ, so a chunk delivered twice, dropped or
  // out of place breaks the comparison.
  for (std::size_t i = 0; i < burst.size(); ++i) {
    burst[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  asio::write(peer, asio::buffer(burst));
  // The close follows right behind the data, so inactive must not come before every buffered byte
  // has been handed to the handler.
  peer.close();

  ASSERT_TRUE(handler_->waitForInactive());
  EXPECT_EQ(handler_->bytes(), burst);
}

TEST_F(AsioChannelTest, ConnectionResetReachesErrorCaughtThenInactive) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();
  peer.set_option(asio::socket_base::linger(true, 0)); // close with a reset
  peer.close();

  ASSERT_TRUE(handler_->waitForInactive());
  // Unlike the orderly close above, a reset must reach errorCaught exactly once and then
  // channelInactive.
  EXPECT_EQ(handler_->events(), (std::vector<std::string>{"error", "inactive"}));
}

TEST_F(AsioChannelTest, APeerThatStopsReadingFailsTheChannelOnceTheQueueIsFull) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept(); // never read: the kernel's buffers fill, then the queue

  // Bounded: 64 MB is far past both the socket buffers and the queue's limit.
  const Bytes chunk(16 * 1024, 0x42);
  // 4096 chunks of 16 KiB make the 64 MB; the loop ends early as soon as the channel stops being
  // active.
  for (int i = 0; i < 4096 && outcome.channel->isActive(); ++i) {
    outcome.channel->writeAndFlush(chunk);
    if (i % 64 == 63) {
      std::this_thread::sleep_for(1ms); // lets the loop hand what it can to the kernel
    }
  }
  ASSERT_TRUE(handler_->waitForInactive());
  // Overflowing the queue must show up as one error followed by inactive, not as a silent drop.
  EXPECT_EQ(handler_->events(), (std::vector<std::string>{"error", "inactive"}));
}

// A handler that closes its channel from channelRead must not be re-entered.
TEST_F(AsioChannelTest, CloseFromTheHandlerDeliversInactiveOnceAfterTheReadReturns) {
  // Set before connecting, so the very first read closes the channel.
  handler_->closeOnRead();
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();
  asio::write(peer, asio::buffer(std::string("x")));

  ASSERT_TRUE(handler_->waitForInactive());
  std::error_code ignored;
  // Sent after the close with its error ignored, since the peer may already see the socket gone;
  // it must produce no further read or inactive.
  asio::write(peer, asio::buffer(std::string("late")), ignored);
  std::promise<void> drained;
  // A task posted now runs after whatever the loop already queued, so once it has run, any late
  // event caused by the close would already be recorded.
  loop_->execute([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(handler_->events(), (std::vector<std::string>{"read-begin", "read-end", "inactive"}));
  outcome.channel->writeAndFlush(Bytes{1}); // dropped on a closed channel, no crash
}

// Each thread's records must arrive whole and in its order, however the writes of
// several threads interleave.
TEST_F(AsioChannelTest, WritesFromSeveralThreadsArriveWholeAndInOrder) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();
  constexpr std::uint8_t threadCount = 4;
  constexpr std::uint16_t recordsPerThread = 500;

  std::vector<std::thread> writers;
  for (std::uint8_t t = 0; t < threadCount; ++t) {
    // Each record is three bytes: the thread number, then the high and low byte of the record
    // index.
    writers.emplace_back([channel = outcome.channel, t] {
      for (std::uint16_t i = 0; i < recordsPerThread; ++i) {
        channel->writeAndFlush(
            Bytes{t, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)});
      }
    });
  }
  // asio::read blocks until the buffer is full: 4 * 500 * 3 = 6000 bytes.
  Bytes received(std::size_t{threadCount} * recordsPerThread * 3);
  asio::read(peer, asio::buffer(received));
  for (auto& writer : writers) {
    writer.join();
  }

  std::map<std::uint8_t, int> nextIndex;
  // Stepping by 3 assumes no record was split by another thread's bytes; a split shifts every
  // later record, which the thread-byte check or the index check then catches.
  for (std::size_t at = 0; at < received.size(); at += 3) {
    const auto thread = received[at];
    ASSERT_LT(thread, threadCount) << "record torn apart at offset " << at;
    // nextIndex starts at 0 for each thread through the map's default, so each thread's indices
    // must run 0, 1, 2 and on with no gap.
    EXPECT_EQ((received[at + 1] << 8) | received[at + 2], nextIndex[thread]++);
  }
  auto channel = std::static_pointer_cast<AsioChannel>(outcome.channel);
  // Fewer gather writes than records shows that separate writes were sent together.
  EXPECT_LT(channel->gatherWriteCountForTest(), std::size_t{threadCount} * recordsPerThread);
}

TEST_F(AsioChannelTest, WritesQueuedWhileTheLoopIsBusyLeaveInOneGatherWrite) {
  auto outcome = connect("127.0.0.1", server_.port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = server_.accept();
  auto channel = std::static_pointer_cast<AsioChannel>(outcome.channel);
  const auto before = channel->gatherWriteCountForTest();

  std::promise<void> release;
  // Blocks the loop thread until release, so all 100 writes queue up before the loop can send any
  // of them.
  loop_->execute([future = release.get_future().share()] { future.wait(); });
  for (std::uint8_t i = 0; i < 100; ++i) {
    channel->writeAndFlush(Bytes{i});
  }
  release.set_value();

  Bytes received(100);
  asio::read(peer, asio::buffer(received));
  for (std::uint8_t i = 0; i < 100; ++i) {
    EXPECT_EQ(received[i], i);
  }
  // Counting from before leaves out any gather writes done while connecting.
  EXPECT_EQ(channel->gatherWriteCountForTest() - before, 1U);
}

TEST_F(AsioChannelTest, ConnectFailuresAreReportedWithTheirReason) {
  // The server is destroyed at the end of the block, so its port is known but nothing listens
  // there.
  std::uint16_t closedPort = 0;
  {
    LoopbackServer closed;
    closedPort = closed.port();
  }
  struct Case {
    const char* what;
    std::string host;
    std::string expectedError;
  };
  // The last two cases show that connect takes only IP literals: a host name is rejected with the
  // same reason as text that is no address at all.
  const Case cases[] = {
      {"nothing listens: refused", "127.0.0.1", "refused"},
      {"a host name is not resolved", "localhost", "not an IP address literal"},
      {"garbage host text", "127.0.0.1; rm -rf /", "not an IP address literal"},
  };
  for (const auto& c : cases) {
    // Every case uses closedPort; only the host differs.
    auto outcome = connect(c.host, closedPort);
    EXPECT_FALSE(outcome.succeeded()) << c.what;
    EXPECT_NE(outcome.error.find(c.expectedError), std::string::npos)
        << c.what << ": " << outcome.error;
  }
}

TEST_F(AsioChannelTest, ConnectsOverIPv6Loopback) {
  asio::io_context context;
  std::error_code error;
  tcp::acceptor acceptor(context);
  // open and bind report through error instead of throwing, so a machine without IPv6 loopback
  // skips rather than fails.
  acceptor.open(tcp::v6(), error);
  if (!error) {
    acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), error);
  }
  if (error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  }
  acceptor.listen();
  auto outcome = connect("::1", acceptor.local_endpoint().port());
  ASSERT_TRUE(outcome.succeeded()) << outcome.error;
  auto peer = acceptor.accept();
  outcome.channel->writeAndFlush(Bytes{42});
  Bytes received(1);
  asio::read(peer, asio::buffer(received));
  EXPECT_EQ(received[0], 42);
}

// Linux drops the SYN of a connection that finds the listener's accept queue full, so
// the connect hangs: that is the timeout case, without leaving loopback.
TEST_F(AsioChannelTest, ConnectGivesUpAfterTheTimeout) {
  asio::io_context context;
  // The true argument sets reuse_address. A backlog of 0 and no accept calls let the queue fill
  // after a few connects.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true);
  acceptor.listen(0);
  std::vector<std::shared_ptr<Channel>> fillers;
  // Each successful connect is kept in fillers so it keeps its slot in the queue; five tries bound
  // the search for the first connect that hangs.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = connect("127.0.0.1", acceptor.local_endpoint().port(), 200ms);
    if (!outcome.succeeded()) {
      EXPECT_EQ(outcome.error, "connect timed out");
      // The failure must not be reported before the 200 ms timeout has passed.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
      return;
    }
    fillers.push_back(outcome.channel);
  }
  GTEST_SKIP() << "this kernel accepted connections beyond the listen backlog";
}

// Uses a group rather than the fixture's loop, because group shutdown stops the loop itself.
TEST(AsioChannelShutdown, GroupShutdownClosesOpenChannels) {
  LoopbackServer server;
  AsioEventLoopGroup group(1);
  // next() returns the EventLoop interface; the cast gives the AsioEventLoop type that the fixture
  // also passes to create.
  auto loop = std::dynamic_pointer_cast<AsioEventLoop>(group.next());
  auto handler = std::make_shared<RecordingHandler>();
  auto bootstrap = AsioClientBootstrap::create(
      loop, [handler](Channel&) { return handler; }, 3s);
  std::promise<ConnectOutcome> outcome;
  bootstrap->connect("127.0.0.1", server.port(),
                     [&](ConnectOutcome result) { outcome.set_value(std::move(result)); });
  // Without the fixture helper, this get() waits with no waitLimit bound.
  auto connected = outcome.get_future().get();
  ASSERT_TRUE(connected.succeeded()) << connected.error;
  auto peer = server.accept();

  EXPECT_EQ(group.syncShutdownGracefully(), std::nullopt);

  // Shutdown must have closed the open channel, delivering inactive with no error, by the time
  // syncShutdownGracefully returns.
  EXPECT_EQ(handler->events(), (std::vector<std::string>{"inactive"}));
  EXPECT_FALSE(connected.channel->isActive());
  bool connectAfterShutdownReported = false;
  // A connect after shutdown must never be reported, since no running loop is left to report it
  // on.
  bootstrap->connect("127.0.0.1", server.port(),
                     [&](ConnectOutcome) { connectAfterShutdownReported = true; });
  EXPECT_FALSE(connectAfterShutdownReported);
}

} // namespace
} // namespace velmora::platform
