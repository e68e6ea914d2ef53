// The answer path of one upstream channel (reassembly, TTL clamping, hand-over to the
// flow), the query path of one Connection (tag, frame, arm the timer) and the screening of
// a client's datagram, with logging off as in production, and the system flow and channel
// doing nothing.
#include "dnsProxy/Connection.h"
#include "dnsProxy/Flow.h"
#include "dnsProxy/FlowChannelHandler.h"
#include "dnsProxy/FrameAssembler.h"
#include "dnsProxy/Screening.h"
#include "dnsProxy/TtlClamp.h"
#include "platform/ByteBuffer.h"
#include "platform/UnifiedLog.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

class QuietLog final : public platform::UnifiedLog {
public:
  [[nodiscard]] bool isEnabled(platform::LogLevel) const noexcept override { return false; }
  void write(const platform::LogTarget&, platform::LogLevel, std::string_view) override {}
  void writeNSLog(std::string_view) override {}
};

// Runs posted work at once and drops timers: enough for one thread driving the path.
class InlineLoop final : public platform::EventLoop {
public:
  void execute(Task task) override { task(); }
  platform::TaskHandle scheduleTask(std::chrono::nanoseconds, Task) override {
    return platform::TaskHandle::create();
  }
  [[nodiscard]] bool inEventLoop() const override { return true; }
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
};

class NullChannel final : public platform::Channel {
public:
  explicit NullChannel(std::shared_ptr<platform::EventLoop> loop) : loop_(std::move(loop)) {}
  using Channel::writeAndFlush;
  void writeAndFlush(std::vector<std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
  }
  void read() override {}
  void close() override {}
  [[nodiscard]] bool isActive() const override { return true; }
  [[nodiscard]] std::shared_ptr<platform::EventLoop> eventLoop() const override { return loop_; }

private:
  std::shared_ptr<platform::EventLoop> loop_;
};

class NullUDPFlow final : public platform::UDPFlow {
public:
  [[nodiscard]] std::string sourceAppSigningIdentifier() const override { return {}; }
  void open(platform::FlowCompletion completion) override { completion(std::nullopt); }
  void readDatagrams(platform::ReadCompletion) override {}
  void writeDatagrams(platform::DatagramBatch datagrams,
                      platform::FlowCompletion completion) override {
    benchmark::DoNotOptimize(datagrams.data());
    completion(std::nullopt);
  }
  void closeReadWithError(std::optional<platform::FlowError>) override {}
  void closeWriteWithError(std::optional<platform::FlowError>) override {}
};

// A typical answer: example.com A with two addresses, an NS in authority, glue AAAA and
// an OPT record with DO set. 118 bytes.
const Bytes typicalAnswer{
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, // header
    0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00,
    0x01, 0x00, 0x01, // question
    0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 192,  0,
    2,    1,    0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04,
    192,  0,    2,    2,    0xC0, 0x0C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x51, 0x80,
    0x00, 0x06, 0x03, 'n',  's',  '1',  0xC0, 0x0C, // NS
    0xC0, 0x4F, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x01, 0x51, 0x80, 0x00, 0x10, 0x20, 0x01,
    0x0D, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01, // AAAA
    0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};                  // OPT

// www.example.com A with an OPT record, as a stub resolver sends it.
const Bytes typicalQuery{0xAB, 0xCD, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x01, 0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',
                         'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01,
                         0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Bytes framed(const Bytes& message, std::size_t copies) {
  Bytes stream;
  for (std::size_t i = 0; i < copies; ++i) {
    stream.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    stream.push_back(static_cast<std::uint8_t>(message.size()));
    stream.insert(stream.end(), message.begin(), message.end());
  }
  return stream;
}

void BM_ClampTTL(benchmark::State& state) {
  Bytes answer = typicalAnswer;
  for (auto _ : state) {
    answer[38] = 0xFF; // a TTL to cap on every pass
    proxy::clampTTL(answer, proxy::maxAnswerTTL);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ClampTTL);

// The frame assembler over an accumulator, as the handler drives it; arg: answers per read.
void BM_FrameAssembly(benchmark::State& state) {
  const auto perRead = static_cast<std::size_t>(state.range(0));
  const Bytes stream = framed(typicalAnswer, perRead);
  platform::ByteBuffer accumulator;
  proxy::FrameAssembler assembler;
  for (auto _ : state) {
    accumulator.discardReadBytes();
    accumulator.writeBytes(stream);
    for (bool more = true; more;) {
      const auto step = assembler.step(accumulator.readableSpan());
      more = step.status == proxy::FrameAssembler::Status::prefixReceived ||
             step.status == proxy::FrameAssembler::Status::frameComplete;
      benchmark::DoNotOptimize(step.frame.data());
      (void)accumulator.skipBytes(step.consumed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(perRead));
}
BENCHMARK(BM_FrameAssembly)->Arg(1)->Arg(16);

// The whole answer path: handler, clamp, connection retirement, system write; arg:
// answers per read.
void BM_AnswerPath(benchmark::State& state) {
  QuietLog quiet;
  platform::installUnifiedLog(&quiet);
  const auto perRead = static_cast<std::size_t>(state.range(0));
  auto loop = std::make_shared<InlineLoop>();
  auto channel = std::make_shared<NullChannel>(loop);
  auto flow = proxy::Flow::create(loop, 1, "", nullptr, proxy::monotonicSeconds);
  flow->attach(std::make_shared<NullUDPFlow>());
  flow->updateNetworkEndpoint(platform::NWEndpoint("192.0.2.53", 53));
  flow->markOpened();
  auto handler = proxy::FlowChannelHandler::create(flow);
  const Bytes stream = framed(typicalAnswer, perRead);
  platform::ByteBuffer read;
  for (auto _ : state) {
    read.clear();
    read.writeBytes(stream);
    handler->channelRead(*channel, read);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(perRead));
  platform::installUnifiedLog(nullptr);
}
BENCHMARK(BM_AnswerPath)->Arg(1)->Arg(16);

// One query forwarded: Connection made, tagged through the codec, framed, timer armed.
void BM_QueryPath(benchmark::State& state) {
  QuietLog quiet;
  platform::installUnifiedLog(&quiet);
  auto loop = std::make_shared<InlineLoop>();
  NullChannel channel(loop);
  for (auto _ : state) {
    const auto connection = proxy::Connection::create(typicalQuery, 1, nullptr);
    connection->sendPacket(channel);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  platform::installUnifiedLog(nullptr);
}
BENCHMARK(BM_QueryPath);

// The first datagram of every client batch: its name read and checked against the DoH list.
void BM_ScreenDatagram(benchmark::State& state) {
  QuietLog quiet;
  platform::installUnifiedLog(&quiet);
  for (auto _ : state) {
    benchmark::DoNotOptimize(proxy::screenDatagram(typicalQuery));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  platform::installUnifiedLog(nullptr);
}
BENCHMARK(BM_ScreenDatagram);

} // namespace
