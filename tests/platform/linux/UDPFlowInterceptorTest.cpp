/*
 * Tests UDPFlowInterceptor through real loopback sockets. create binds the listen endpoints, and
 * for each new client it calls the offer callback with a UDPFlow and the local endpoint the client
 * sent to. The callback's return value decides whether the flow is kept or the client gets a
 * REFUSED answer from makeRefusedAnswer. Offers and completions arrive on another thread, so the
 * tests hand results over through Mailbox and wait with time limits.
 */
#include "platform/linux/UDPFlowInterceptor.h"

#include "platform/linux/RefusedAnswer.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Values handed over from the receive thread, waited for with a bound.
template <typename T> class Mailbox {
public:
  void put(T value) {
    // The lock is held while pushing; notify_all wakes every waiting take.
    const std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::optional<T> take(std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks the queue after each wakeup and gives false only if it is still
    // empty at the timeout, so a spurious wakeup cannot end the wait early.
    if (!changed_.wait_for(lock, timeout, [this] { return !values_.empty(); })) {
      return std::nullopt;
    }
    // Values come out in the order they were put.
    T value = std::move(values_.front());
    values_.pop_front();
    return value;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }

private:
  // Mutable so the const size() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> values_;
};

// The two arguments of one offer callback: the flow and the local endpoint the client addressed.
struct Offer {
  std::shared_ptr<UDPFlow> flow;
  NWEndpoint endpoint;
};

// A client socket on loopback.
class Client {
public:
  // The socket is unbound, so the kernel picks its port on the first sendto; SOCK_CLOEXEC keeps
  // the descriptor from being inherited across exec.
  explicit Client(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Client() { ::close(fd_); }
  // Copying is deleted so the descriptor is closed only once.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // gtest ASSERT macros return from the enclosing function, so they need a void function, and a
  // failure ends only this helper, not the test.
  void send(const NWEndpoint& to, const Bytes& bytes) const {
    SocketAddress address;
    ASSERT_TRUE(SocketAddress::parse(to.host(), to.port(), address));
    // A UDP send either sends the whole datagram or fails, so any other count is a failure.
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address.storage), address.length),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram and who sent it, or nothing within the timeout.
  std::optional<std::pair<Bytes, NWEndpoint>>
  receive(std::chrono::milliseconds timeout = 2s) const {
    pollfd watched{fd_, POLLIN, 0};
    // A timeout returns 0 and an error -1; only exactly one ready descriptor goes on to read.
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    // recvfrom truncates any datagram longer than this buffer.
    Bytes bytes(4096);
    SocketAddress from;
    // The length is value-result: it must hold the capacity before the call and holds the real
    // address length after it.
    from.length = sizeof from.storage;
    const ssize_t size = ::recvfrom(fd_, bytes.data(), bytes.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (size < 0) {
      return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(size));
    // The endpoint is the answer's source address, which the tests compare with the address they
    // asked.
    return std::pair{bytes, from.endpoint()};
  }

private:
  int fd_;
};

// A query for "a.example" A IN with id `id`.
Bytes query(std::uint8_t id) {
  // The ID is 0x12 followed by `id`, so queries with different ids differ and echoed answers can
  // be matched to them.
  return {0x12, id,   0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header, RD
          0x01, 'a',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00,       // a.example
          0x00, 0x01, 0x00, 0x01};                                                // A IN
}

class UDPFlowInterceptorTest : public ::testing::Test {
protected:
  void start(std::vector<NWEndpoint> listen, bool accept = true,
             UDPFlowInterceptor::Settings settings = {}) {
    // The lambda only records the offer and returns the fixed accept choice.
    auto created = UDPFlowInterceptor::create(
        listen,
        [this, accept](std::shared_ptr<UDPFlow> flow, const NWEndpoint& endpoint) {
          offers_.put({std::move(flow), endpoint});
          return accept;
        },
        settings);
    // On failure the variant holds an error string, which is streamed into the failure message,
    // and interceptor_ stays null.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UDPFlowInterceptor>>(created))
        << std::get<std::string>(created);
    interceptor_ = std::get<std::unique_ptr<UDPFlowInterceptor>>(std::move(created));
  }
  // Port 0 asks the kernel for a free port; boundEndpoints reports the actual ones, in the order
  // they were listed.
  NWEndpoint bound(std::size_t index = 0) const { return interceptor_->boundEndpoints()[index]; }

  // Reads until `count` datagrams came, in as few batches as the flow gives.
  static std::vector<DatagramBatch> readAtLeast(UDPFlow& flow, std::size_t count) {
    // Each round issues one read and waits up to 2 s. A timeout or an empty batch ends the loop,
    // so fewer than `count` datagrams may return and callers check sizes. A read completing
    // without a batch is turned into an empty one.
    std::vector<DatagramBatch> batches;
    std::size_t total = 0;
    while (total < count) {
      // A new mailbox each round, so a completion of one read never counts for the next.
      Mailbox<DatagramBatch> read;
      flow.readDatagrams([&read](std::optional<DatagramBatch> batch, std::optional<FlowError>) {
        read.put(batch.value_or(DatagramBatch{}));
      });
      auto batch = read.take();
      if (!batch || batch->empty()) {
        break;
      }
      total += batch->size();
      batches.push_back(std::move(*batch));
    }
    return batches;
  }

  Mailbox<Offer> offers_;
  std::unique_ptr<UDPFlowInterceptor> interceptor_;
};

TEST_F(UDPFlowInterceptorTest, EachClientIsOneFlowWhoseQueuedDatagramsComeAsOneBatch) {
  start({{"127.0.0.1", 0}});
  Client first(AF_INET);
  Client second(AF_INET);
  for (std::uint8_t id = 1; id <= 3; ++id) {
    first.send(bound(), query(id));
  }
  second.send(bound(), query(9));

  // Offers come in the order the clients' first datagrams arrived, first before second.
  auto firstOffer = offers_.take();
  auto secondOffer = offers_.take();
  ASSERT_TRUE(firstOffer && secondOffer);
  // The offer names the interceptor's own endpoint, not the client's address.
  EXPECT_EQ(firstOffer->endpoint, bound());
  EXPECT_EQ(offers_.take(200ms), std::nullopt) << "one flow per client, not per datagram";

  // A flow from a plain socket carries an empty signing identifier.
  ASSERT_TRUE(firstOffer->flow->sourceAppSigningIdentifier().empty());
  const auto batches = readAtLeast(*firstOffer->flow, 3);
  ASSERT_EQ(batches.size(), 1u) << "datagrams queued before the read come as one batch";
  ASSERT_EQ(batches[0].size(), 3u);
  // The cast is needed because i + 1 is an int.
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[0][i].bytes, query(static_cast<std::uint8_t>(i + 1)));
    // Each datagram records the local address the client sent to.
    EXPECT_EQ(batches[0][i].endpoint, bound());
  }
  const auto other = readAtLeast(*secondOffer->flow, 1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0][0].bytes, query(9));
}

TEST_F(UDPFlowInterceptorTest,
       AWaitingReadCompletesWithTheNextDatagramAndAnswersLeaveFromTheAddressAsked) {
  // Bound to the wildcard address, the answer must still leave from 127.0.0.2, the address
  // the client sent to, or the client would drop it.
  start({{"0.0.0.0", 0}});
  Client client(AF_INET);
  const NWEndpoint asked{"127.0.0.2", bound().port()};
  client.send(asked, query(1));
  auto offer = offers_.take();
  ASSERT_TRUE(offer);
  // The interceptor knows each datagram's destination, not just its own wildcard binding.
  EXPECT_EQ(offer->endpoint, asked);
  // Drains the first query so the next read starts with an empty queue.
  ASSERT_EQ(readAtLeast(*offer->flow, 1).size(), 1u);

  Mailbox<DatagramBatch> read;
  offer->flow->readDatagrams([&read](std::optional<DatagramBatch> batch, std::optional<FlowError>) {
    read.put(batch.value_or(DatagramBatch{}));
  });
  // Getting no completion within 100 ms shows the read is pending rather than finished empty.
  EXPECT_EQ(read.take(100ms), std::nullopt) << "nothing queued: the read waits";
  client.send(asked, query(2));
  const auto batch = read.take();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].bytes, query(2));

  Mailbox<std::optional<FlowError>> written;
  offer->flow->writeDatagrams({{Bytes{1, 2, 3}, asked}},
                              [&written](std::optional<FlowError> error) { written.put(error); });
  // The outer optional says a completion arrived; an empty inner one means success.
  const auto outcome = written.take();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, (Bytes{1, 2, 3}));
  // The source the client sees equals the address it asked, not the wildcard.
  EXPECT_EQ(answer->second, asked);
}

TEST_F(UDPFlowInterceptorTest, ABatchOfAnswersArrivesWholeInOrderFromTheAddressAsked) {
  start({{"0.0.0.0", 0}});
  Client client(AF_INET);
  const NWEndpoint asked{"127.0.0.3", bound().port()};
  client.send(asked, query(1));
  auto offer = offers_.take();
  ASSERT_TRUE(offer);

  // More than one system call's worth, each datagram carrying its own index.
  DatagramBatch answers;
  // 150 fits in uint8_t; each datagram's first byte is its index, so order can be checked.
  for (std::uint8_t i = 0; i < 150; ++i) {
    answers.push_back({Bytes{i, 0xAB}, asked});
  }
  Mailbox<std::optional<FlowError>> written;
  offer->flow->writeDatagrams(answers,
                              [&written](std::optional<FlowError> error) { written.put(error); });
  const auto outcome = written.take();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());
  // Each answer must arrive in index order; the ASSERT stops at the first one missing.
  for (std::uint8_t i = 0; i < 150; ++i) {
    const auto answer = client.receive();
    ASSERT_TRUE(answer) << "answer " << int{i};
    EXPECT_EQ(answer->first, (Bytes{i, 0xAB}));
    EXPECT_EQ(answer->second, asked);
  }

  // One datagram for another address fails the batch before any of it is sent.
  offer->flow->writeDatagrams({{Bytes{1}, asked}, {Bytes{2}, bound()}},
                              [&written](std::optional<FlowError> error) { written.put(error); });
  const auto refused = written.take();
  ASSERT_TRUE(refused && refused->has_value());
  EXPECT_EQ((*refused)->code, EINVAL);
  EXPECT_EQ(client.receive(100ms), std::nullopt);
}

TEST_F(UDPFlowInterceptorTest, IPv6ClientsAreServedLikeIPv4Ones) {
  // Index 0 is the IPv6 endpoint, matching the order given.
  start({{"::1", 0}, {"127.0.0.1", 0}});
  Client client(AF_INET6);
  client.send(bound(0), query(7));
  auto offer = offers_.take();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->endpoint, bound(0));
  EXPECT_EQ(offer->endpoint.host(), "::1");
  const auto batches = readAtLeast(*offer->flow, 1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0][0].bytes, query(7));

  // The completion is ignored; the answer's source address shows the IPv6 reply path works.
  offer->flow->writeDatagrams({{Bytes{9}, bound(0)}}, [](std::optional<FlowError>) {});
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, bound(0));
}

TEST_F(UDPFlowInterceptorTest, ASilentClientEndsTheWaitingReadSoonerOnceItHasItsAnswers) {
  // idleTime applies once answers were sent, and unansweredIdleTime while the client still waits.
  // The case bounds leave room for timer slack: 100 ms against 150 ms, and 1300 ms against 1500
  // ms.
  start({{"127.0.0.1", 0}}, true,
        {.idleTime = 150ms, .unansweredIdleTime = 1500ms, .queueLimit = 1024});
  const struct {
    const char* what;
    bool answered;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
  } cases[] = {
      {"answered: done after the idle time", true, 100ms, 1200ms},
      {"still waiting for its answer", false, 1300ms, 10s},
  };
  // Each case uses a new client, so it gets its own flow and offer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(AF_INET);
    client.send(bound(), query(1));
    auto offer = offers_.take();
    ASSERT_TRUE(offer);
    ASSERT_EQ(readAtLeast(*offer->flow, 1).size(), 1u);
    // In the answered case one answer is sent and received before the timed read starts.
    if (c.answered) {
      offer->flow->writeDatagrams({{Bytes{9}, bound()}}, [](std::optional<FlowError>) {});
      ASSERT_TRUE(client.receive());
    }

    const auto started = std::chrono::steady_clock::now();
    Mailbox<std::optional<DatagramBatch>> read;
    offer->flow->readDatagrams(
        [&read](std::optional<DatagramBatch> batch, std::optional<FlowError> error) {
          EXPECT_FALSE(error);
          read.put(std::move(batch));
        });
    // 5 s is more than the 1.5 s unanswered limit, so the read must finish by itself.
    const auto result = read.take(5s);
    ASSERT_TRUE(result);
    // A read ended by idleness gives either no batch or an empty one, and no error.
    EXPECT_TRUE(!*result || (*result)->empty());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, c.atLeast);
    EXPECT_LT(waited, c.below);
    // Closes the read side before the next case; the Client's socket closes when it leaves scope.
    offer->flow->closeReadWithError(std::nullopt);
  }
}

TEST_F(UDPFlowInterceptorTest, AfterAFlowIsClosedTheClientsNextDatagramOpensANewFlow) {
  start({{"127.0.0.1", 0}});
  Client client(AF_INET);
  client.send(bound(), query(1));
  auto first = offers_.take();
  ASSERT_TRUE(first);
  first->flow->closeReadWithError(std::nullopt);
  first->flow->closeWriteWithError(std::nullopt);

  Mailbox<std::optional<FlowError>> written;
  first->flow->writeDatagrams({{Bytes{1}, bound()}},
                              [&written](std::optional<FlowError> error) { written.put(error); });
  const auto refusedWrite = written.take();
  ASSERT_TRUE(refusedWrite);
  // The completion arrived, and it carries an error.
  EXPECT_TRUE(refusedWrite->has_value()) << "writing on a closed flow fails";

  client.send(bound(), query(2));
  auto second = offers_.take();
  ASSERT_TRUE(second);
  // Same client address, but a new flow object is offered.
  EXPECT_NE(second->flow, first->flow);
  const auto batches = readAtLeast(*second->flow, 1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0][0].bytes, query(2));
}

TEST_F(UDPFlowInterceptorTest, ClosingAllFlowsEndsWaitingReadsAndOffersTheClientAgain) {
  start({{"127.0.0.1", 0}});
  Client client(AF_INET);
  client.send(bound(), query(1));
  auto first = offers_.take();
  ASSERT_TRUE(first);
  ASSERT_EQ(readAtLeast(*first->flow, 1).size(), 1u);
  Mailbox<std::size_t> read;
  // Records the datagram count, or 0 when the read completes without a batch.
  first->flow->readDatagrams([&read](std::optional<DatagramBatch> batch, std::optional<FlowError>) {
    read.put(batch ? batch->size() : 0);
  });
  interceptor_->closeAllFlows();
  // closeAllFlows completes the pending read with nothing rather than leaving it waiting.
  EXPECT_EQ(read.take(), std::optional<std::size_t>(0));

  client.send(bound(), query(2));
  // The same client is offered again, so its old flow no longer takes its datagrams.
  EXPECT_TRUE(offers_.take());
}

TEST_F(UDPFlowInterceptorTest, ADeclinedFlowIsAnsweredRefusedWithTheQuestionEchoed) {
  // accept is false, so every offer is declined.
  start({{"127.0.0.1", 0}}, false);
  Client client(AF_INET);
  client.send(bound(), query(0x42));
  const auto answer = client.receive();
  ASSERT_TRUE(answer);
  // The answer is the query with only the two flag bytes rewritten.
  Bytes expected = query(0x42);
  expected[2] = 0x81; // QR, RD kept
  expected[3] = 0x05; // REFUSED
  EXPECT_EQ(answer->first, expected);
  // Sent back from the endpoint the client queried.
  EXPECT_EQ(answer->second, bound());

  client.send(bound(), query(0x43));
  EXPECT_TRUE(client.receive()) << "each declined offer is answered";
  // Both queries reached the callback, so the declined flow was not kept for the second one.
  EXPECT_EQ(offers_.size(), 2u);
}

TEST_F(UDPFlowInterceptorTest, AFullQueueDropsAndCountsTheOverflow) {
  // idleTime 10 s keeps the flow alive during the test; queueLimit 2 holds two datagrams.
  start({{"127.0.0.1", 0}}, true, {.idleTime = 10s, .queueLimit = 2});
  Client client(AF_INET);
  // Five datagrams with nobody reading, so three overflow a queue of two.
  for (std::uint8_t id = 1; id <= 5; ++id) {
    client.send(bound(), query(id));
  }
  auto offer = offers_.take();
  ASSERT_TRUE(offer);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Drops are counted on the receive thread, so this polls for up to 2 s instead of checking once.
  while (interceptor_->droppedDatagrams() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(interceptor_->droppedDatagrams(), 3u);
  const auto batches = readAtLeast(*offer->flow, 2);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 2u);
  // query(1) is still first, so a full queue drops new arrivals rather than the oldest queued
  // datagram.
  EXPECT_EQ(batches[0][0].bytes, query(1));
}

TEST(UDPFlowInterceptorCreate, ReportsAnAddressInUse) {
  // first stays alive until the test ends, holding its port.
  auto first = UDPFlowInterceptor::create(
      {{"127.0.0.1", 0}}, [](std::shared_ptr<UDPFlow>, const NWEndpoint&) { return true; }, {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<UDPFlowInterceptor>>(first));
  // Alternative 0 is the interceptor pointer.
  const NWEndpoint taken = std::get<0>(first)->boundEndpoints()[0];
  auto second = UDPFlowInterceptor::create(
      {taken}, [](std::shared_ptr<UDPFlow>, const NWEndpoint&) { return true; }, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  // The error names the address that was already in use.
  EXPECT_NE(std::get<std::string>(second).find("127.0.0.1"), std::string::npos);
}

TEST(RefusedAnswer, AnswersQueriesOnly) {
  // The shared header has counts 1, 2, 3 and 4; each answer resets them to 0, or to a question
  // count of 1 when it echoes the question.
  const Bytes header = {0xAB, 0xCD, 0x79, 0x30, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};
  // Flag trace: 0x7F with AA (0x04) and TC (0x02) cleared is 0x79, and setting QR (0x80) gives
  // 0xF9; the header's own 0x79 gives 0xF9 the same way. The fourth byte is 0x05, REFUSED, in
  // every answer.
  const struct {
    const char* what;
    Bytes query;
    std::optional<Bytes> answer;
  } cases[] = {
      {"too short to be a query", Bytes(11, 0), std::nullopt},
      {"an answer: replying would let two resolvers bounce packets forever",
       {0xAB, 0xCD, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt},
      {"opcode and RD kept, AA TC and counts cleared, no question echoed without one",
       {0xAB, 0xCD, 0x7F, 0x30, 0, 0, 0, 1, 0, 1, 0, 1},
       Bytes{0xAB, 0xCD, 0xF9, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"question behind a compression pointer is not echoed",
       [&] {
         // The question's name is a compression pointer to offset 12, so nothing is echoed.
         Bytes bytes = header;
         bytes.insert(bytes.end(), {0xC0, 0x0C, 0, 1, 0, 1});
         return bytes;
       }(),
       Bytes{0xAB, 0xCD, 0xF9, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"question cut short is not echoed",
       [&] {
         Bytes bytes = header;
         // Name "a" followed by only two of the four type and class bytes.
         bytes.insert(bytes.end(), {0x01, 'a', 0x00, 0x00});
         return bytes;
       }(),
       Bytes{0xAB, 0xCD, 0xF9, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one question echoed, the records after it dropped",
       [&] {
         Bytes bytes = header;
         // A full question (name a, type 1, class 1) followed by two stray bytes, which the answer
         // drops.
         bytes.insert(bytes.end(), {0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01, 0xEE, 0xEE});
         return bytes;
       }(),
       Bytes{0xAB, 0xCD, 0xF9, 0x05, 0, 1, 0, 0, 0, 0, 0, 0, 0x01, 'a', 0x00, 0x00, 0x01, 0x00,
             0x01}},
  };
  for (const auto& testCase : cases) {
    // No value means nothing may be sent back.
    EXPECT_EQ(makeRefusedAnswer(testCase.query), testCase.answer) << testCase.what;
  }
}

} // namespace
} // namespace velmora::platform
