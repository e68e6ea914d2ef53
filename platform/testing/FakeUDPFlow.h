#pragma once

#include "platform/UDPFlow.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::testing {

// A scripted system flow. Reads take the queued results in order; a read with nothing
// queued stays pending until the test queues a result, which then completes it on the
// test's thread. Other completions run on the calling thread. Records writes and
// closes. Thread-safe; the wait* calls let tests driven by real threads wait (bounded).
class FakeUDPFlow final : public UDPFlow {
public:
  struct Close {
    std::optional<FlowError> error;
  };

  [[nodiscard]] static std::shared_ptr<FakeUDPFlow>
  create(std::string signingIdentifier = "com.example.browser");

  // Script.
  void failOpen(FlowError error);
  void queueBatch(DatagramBatch batch);
  void queueReadError(FlowError error);
  // The client side has finished: the read completes with no batch.
  void queueEndOfFlow();
  // Every later write fails with `error` (nothing: writes succeed again).
  void failWrites(std::optional<FlowError> error);

  // UDPFlow.
  [[nodiscard]] std::string sourceAppSigningIdentifier() const override;
  void open(FlowCompletion completion) override;
  void readDatagrams(ReadCompletion completion) override;
  void writeDatagrams(DatagramBatch datagrams, FlowCompletion completion) override;
  void closeReadWithError(std::optional<FlowError> error) override;
  void closeWriteWithError(std::optional<FlowError> error) override;

  // Observations.
  [[nodiscard]] std::size_t openCount() const;
  [[nodiscard]] std::size_t readCount() const;
  [[nodiscard]] bool isReadPending() const;
  // Successful writes, in order.
  [[nodiscard]] std::vector<DatagramBatch> writes() const;
  [[nodiscard]] std::vector<Close> readCloses() const;
  [[nodiscard]] std::vector<Close> writeCloses() const;
  [[nodiscard]] bool isReadClosed() const;
  [[nodiscard]] bool isWriteClosed() const;

  // Wait until the condition holds or `timeout` has passed; true when it holds.
  bool waitForWriteCount(std::size_t count, std::chrono::milliseconds timeout);
  bool waitForReadPending(std::chrono::milliseconds timeout);
  bool waitForClosed(std::chrono::milliseconds timeout);

private:
  struct ReadResult {
    std::optional<DatagramBatch> batch;
    std::optional<FlowError> error;
  };

  explicit FakeUDPFlow(std::string signingIdentifier)
      : signingIdentifier_(std::move(signingIdentifier)) {}
  void queueReadResult(ReadResult result);

  const std::string signingIdentifier_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<FlowError> openError_;
  std::optional<FlowError> writeError_;
  std::deque<ReadResult> readResults_;
  ReadCompletion pendingRead_;
  std::size_t openCount_ = 0;
  std::size_t readCount_ = 0;
  std::vector<DatagramBatch> writes_;
  std::vector<Close> readCloses_;
  std::vector<Close> writeCloses_;
};

} // namespace velmora::platform::testing
