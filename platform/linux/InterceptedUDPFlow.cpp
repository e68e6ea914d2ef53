/*
 * One UDP flow between a client and a local address, fed by a shared listen socket. The receiving
 * side calls enqueue, which stores a copy of each datagram up to queueLimit_. readDatagrams either
 * takes the whole queue at once or parks a single completion, which wakeReader, expireIfIdle or
 * closeReadWithError completes later. Writes go back through the socket to client_ from local_.
 * mutex_ guards the queue, the parked read, readClosed_, queued_ and lastArrival_; the write side
 * uses atomics. Completions run after the lock is released, so they may call back into the flow.
 */
#include "platform/linux/InterceptedUDPFlow.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::platform {

InterceptedUDPFlow::InterceptedUDPFlow(std::shared_ptr<const UDPListenSocket> socket,
                                       const SocketAddress& client, const LocalAddress& local,
                                       NWEndpoint localEndpoint, std::size_t queueLimit)
    : socket_(std::move(socket)), client_(client), local_(local),
      localEndpoint_(std::move(localEndpoint)), queueLimit_(queueLimit),
      lastArrival_(Clock::now()) {}

// Linux has no code signatures; no client counts as one of the agent's own programs.
std::string InterceptedUDPFlow::sourceAppSigningIdentifier() const {
  return {};
}

void InterceptedUDPFlow::open(FlowCompletion completion) {
  // There is nothing to connect, so opening succeeds at once.
  completion(std::nullopt);
}

void InterceptedUDPFlow::readDatagrams(ReadCompletion completion) {
  std::unique_lock lock(mutex_);
  // A read is parked only when nothing can be delivered yet: the read side is open, the queue is
  // empty and no read is already waiting.
  if (!readClosed_ && queue_.empty() && !pendingRead_) {
    pendingRead_ = std::move(completion);
    return;
  }
  if (pendingRead_) {
    lock.unlock();
    // Only one read may wait at a time; a second one fails with EBUSY.
    completion(std::nullopt, FlowError{EBUSY, "a read is already pending"});
    return;
  }
  // After closeReadWithError an empty batch is delivered, which marks the end of reading.
  DatagramBatch batch = readClosed_ ? DatagramBatch{} : std::exchange(queue_, {});
  lock.unlock();
  completion(std::move(batch), std::nullopt);
}

void InterceptedUDPFlow::writeDatagrams(DatagramBatch datagrams, FlowCompletion completion) {
  if (writeClosed_.load(std::memory_order_acquire)) {
    completion(FlowError{EPIPE, "the flow's write side is closed"});
    return;
  }
  for (const FlowDatagram& datagram : datagrams) {
    // The client accepts answers only from the address it asked.
    if (datagram.endpoint != localEndpoint_) {
      completion(
          FlowError{EINVAL, "not the endpoint of this flow: " + datagram.endpoint.description()});
      return;
    }
  }
  // send returns 0 on success and an errno value otherwise.
  if (const int error = socket_->send(datagrams, client_, local_); error != 0) {
    completion(FlowError{error, std::strerror(error)});
    return;
  }
  // Counts datagrams sent, which expireIfIdle compares with queued_ to tell whether the client has
  // been answered.
  written_.fetch_add(datagrams.size(), std::memory_order_relaxed);
  completion(std::nullopt);
}

// Drops anything queued and completes a parked read with an empty batch, outside the lock.
void InterceptedUDPFlow::closeReadWithError(std::optional<FlowError> /*error*/) {
  ReadCompletion waiting;
  {
    const std::lock_guard lock(mutex_);
    readClosed_ = true;
    queue_.clear();
    waiting = std::exchange(pendingRead_, nullptr);
  }
  if (waiting) {
    waiting(DatagramBatch{}, std::nullopt);
  }
}

void InterceptedUDPFlow::closeWriteWithError(std::optional<FlowError> /*error*/) {
  // Only sets the flag; later writes fail with EPIPE.
  writeClosed_.store(true, std::memory_order_release);
}

InterceptedUDPFlow::Arrival InterceptedUDPFlow::enqueue(std::span<const std::uint8_t> bytes,
                                                        Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (readClosed_) {
    return Arrival::readClosed;
  }
  // The arrival time is updated even for a datagram about to be dropped, so a busy flow does not
  // count as idle.
  lastArrival_ = now;
  // With a queueLimit_ of 64, the 65th unread datagram is dropped.
  if (queue_.size() >= queueLimit_) {
    return Arrival::dropped;
  }
  queue_.push_back({{bytes.begin(), bytes.end()}, localEndpoint_});
  ++queued_;
  // queuedReaderWaiting tells the caller that a parked read is waiting and can be completed with
  // wakeReader.
  return pendingRead_ ? Arrival::queuedReaderWaiting : Arrival::queued;
}

void InterceptedUDPFlow::wakeReader() {
  ReadCompletion waiting;
  DatagramBatch batch;
  {
    const std::lock_guard lock(mutex_);
    if (!pendingRead_ || queue_.empty()) {
      return;
    }
    waiting = std::exchange(pendingRead_, nullptr);
    batch = std::exchange(queue_, {});
  }
  waiting(std::move(batch), std::nullopt);
}

void InterceptedUDPFlow::expireIfIdle(Clock::time_point now, Clock::duration idleTime,
                                      Clock::duration unansweredIdleTime) {
  ReadCompletion waiting;
  {
    const std::lock_guard lock(mutex_);
    // A client waiting for an answer is not done, however quiet.
    const bool answered = written_.load(std::memory_order_relaxed) >= queued_;
    // With 3 datagrams queued and 2 written, the longer unansweredIdleTime applies; without a
    // parked read nothing expires.
    if (!pendingRead_ || now - lastArrival_ < (answered ? idleTime : unansweredIdleTime)) {
      return;
    }
    waiting = std::exchange(pendingRead_, nullptr);
  }
  waiting(DatagramBatch{}, std::nullopt);
}

void InterceptedUDPFlow::discardPendingRead() {
  // The parked completion is not called; it is moved out so that it is destroyed after the lock
  // has been released.
  ReadCompletion discarded;
  {
    const std::lock_guard lock(mutex_);
    discarded = std::exchange(pendingRead_, nullptr);
  }
}

bool InterceptedUDPFlow::isReadClosed() const {
  const std::lock_guard lock(mutex_);
  return readClosed_;
}

// Hands over everything queued and leaves the queue empty.
DatagramBatch InterceptedUDPFlow::takeQueued() {
  const std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

} // namespace velmora::platform
