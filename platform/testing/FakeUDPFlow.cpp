/*
 * Script calls and flow calls share one mutex-guarded state, and a read meets its result through
 * whichever side comes first: the readResults_ queue, or the single stored pendingRead_
 * completion. Each completion is invoked after the lock is released, so it may call back into the
 * flow without deadlocking. changed_ is notified just before the call, so wait* callers see the
 * new state.
 */
#include "platform/testing/FakeUDPFlow.h"

#include <gtest/gtest.h>

namespace velmora::platform::testing {

std::shared_ptr<FakeUDPFlow> FakeUDPFlow::create(std::string signingIdentifier) {
  return std::shared_ptr<FakeUDPFlow>(new FakeUDPFlow(std::move(signingIdentifier)));
}

void FakeUDPFlow::failOpen(FlowError error) {
  const std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

void FakeUDPFlow::queueBatch(DatagramBatch batch) {
  queueReadResult({std::move(batch), {}});
}

void FakeUDPFlow::queueReadError(FlowError error) {
  queueReadResult({{}, std::move(error)});
}

void FakeUDPFlow::queueEndOfFlow() {
  // Neither batch nor error is set, so the reader gets two empty optionals.
  queueReadResult({});
}

// With a read pending, the result goes straight to that read and its completion runs on this, the
// scripting thread. Otherwise the result waits in order for the next readDatagrams.
void FakeUDPFlow::queueReadResult(ReadResult result) {
  ReadCompletion waiting;
  {
    const std::lock_guard lock(mutex_);
    if (!pendingRead_) {
      readResults_.push_back(std::move(result));
      return;
    }
    waiting = std::move(pendingRead_);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly;
    // isReadPending and waitForReadPending rely on it being empty.
    pendingRead_ = nullptr;
  }
  changed_.notify_all();
  waiting(std::move(result.batch), std::move(result.error));
}

void FakeUDPFlow::failWrites(std::optional<FlowError> error) {
  const std::lock_guard lock(mutex_);
  writeError_ = std::move(error);
}

std::string FakeUDPFlow::sourceAppSigningIdentifier() const {
  return signingIdentifier_;
}

// Later opens still complete, with the same scripted error, but each one after the first adds a
// test failure.
void FakeUDPFlow::open(FlowCompletion completion) {
  std::optional<FlowError> error;
  {
    const std::lock_guard lock(mutex_);
    ++openCount_;
    if (openCount_ > 1) {
      ADD_FAILURE() << "FakeUDPFlow: opened twice";
    }
    error = openError_;
  }
  changed_.notify_all();
  completion(std::move(error));
}

void FakeUDPFlow::readDatagrams(ReadCompletion completion) {
  std::optional<ReadResult> result;
  {
    const std::lock_guard lock(mutex_);
    ++readCount_;
    if (pendingRead_) {
      ADD_FAILURE() << "FakeUDPFlow: a second read started while one was pending";
      return;
    }
    if (!readResults_.empty()) {
      result = std::move(readResults_.front());
      readResults_.pop_front();
    } else if (!readCloses_.empty()) {
      result = ReadResult{}; // a closed read side has nothing more to give
    } else {
      pendingRead_ = std::move(completion);
    }
  }
  changed_.notify_all();
  if (result) {
    completion(std::move(result->batch), std::move(result->error));
  }
}

void FakeUDPFlow::writeDatagrams(DatagramBatch datagrams, FlowCompletion completion) {
  std::optional<FlowError> error;
  {
    const std::lock_guard lock(mutex_);
    // A closed write side takes precedence over failWrites(). Failed writes are not recorded, so
    // writes() holds only the accepted batches.
    if (!writeCloses_.empty()) {
      error = FlowError{57, "the flow's write side is closed"};
    } else if (writeError_) {
      error = writeError_;
    } else {
      writes_.push_back(std::move(datagrams));
    }
  }
  changed_.notify_all();
  completion(std::move(error));
}

void FakeUDPFlow::closeReadWithError(std::optional<FlowError> error) {
  ReadCompletion waiting;
  {
    const std::lock_guard lock(mutex_);
    // Each close is appended, so repeated closes are all observable. A pending read ends with
    // neither batch nor error, the same as end of flow, whatever error the close carried.
    readCloses_.push_back({std::move(error)});
    waiting = std::move(pendingRead_);
    pendingRead_ = nullptr;
  }
  changed_.notify_all();
  if (waiting) {
    waiting(std::nullopt, std::nullopt);
  }
}

// There is no write completion to finish here. Only waiters are woken, for instance waitForClosed.
void FakeUDPFlow::closeWriteWithError(std::optional<FlowError> error) {
  {
    const std::lock_guard lock(mutex_);
    writeCloses_.push_back({std::move(error)});
  }
  changed_.notify_all();
}

std::size_t FakeUDPFlow::openCount() const {
  const std::lock_guard lock(mutex_);
  return openCount_;
}

std::size_t FakeUDPFlow::readCount() const {
  const std::lock_guard lock(mutex_);
  return readCount_;
}

bool FakeUDPFlow::isReadPending() const {
  const std::lock_guard lock(mutex_);
  return static_cast<bool>(pendingRead_);
}

std::vector<DatagramBatch> FakeUDPFlow::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<FakeUDPFlow::Close> FakeUDPFlow::readCloses() const {
  const std::lock_guard lock(mutex_);
  return readCloses_;
}

std::vector<FakeUDPFlow::Close> FakeUDPFlow::writeCloses() const {
  const std::lock_guard lock(mutex_);
  return writeCloses_;
}

bool FakeUDPFlow::isReadClosed() const {
  const std::lock_guard lock(mutex_);
  return !readCloses_.empty();
}

bool FakeUDPFlow::isWriteClosed() const {
  const std::lock_guard lock(mutex_);
  return !writeCloses_.empty();
}

bool FakeUDPFlow::waitForWriteCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked on every wake, so spurious wakeups and unrelated notifications just
  // wait again until the timeout.
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

bool FakeUDPFlow::waitForReadPending(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<bool>(pendingRead_); });
}

bool FakeUDPFlow::waitForClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return !readCloses_.empty() && !writeCloses_.empty(); });
}

} // namespace velmora::platform::testing
