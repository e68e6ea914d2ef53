#pragma once

#include "dnsProxy/dns/Records.h"
#include "platform/Channel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::proxy {

// One forwarded query: tags it with the account token, frames it behind a 2-byte length
// and writes it to the flow's upstream channel. A query it cannot tag never leaves: a
// client must not send its own token record, or none, to the service. It never reads the channel;
// the flow retires it when the answer arrives, or times it out after 5 s without one.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  // The flow's error callback; it refers to the flow weakly.
  using ErrorCallback = std::function<void(const std::shared_ptr<Connection>&)>;

  enum class SendOutcome : std::uint8_t {
    awaitingAnswer, // written; waits for its answer
    untaggable,     // nothing written: the codec cannot tag it; answer it with formErrAnswer()
    failed,         // nothing written: failed through the error exit
  };

  // How long a query waits for its answer before the connection gives up.
  static constexpr std::chrono::nanoseconds noAnswerTimeout = std::chrono::seconds(5);

  // A connection for `packet` (the client's datagram) with the next process-wide id.
  // Logs nothing. Thread-safe.
  [[nodiscard]] static std::shared_ptr<Connection>
  create(std::vector<std::uint8_t> packet, std::uint32_t token, ErrorCallback onError);

  // The token record: owner "<Root>" (an ordinary label), type 65517, class IN, TTL 0,
  // RDATA the token big-endian. 22 bytes on the wire.
  [[nodiscard]] static dns::Record makeTokenRecord(std::uint32_t token);

  // Tags, frames and writes the query. Call once, on the channel's loop. A tagged query over
  // 65,535 bytes is not written: it fails through the error exit.
  SendOutcome sendPacket(platform::Channel& channel);

  // The local answer to an untaggable query: FORMERR, its header and question. Absent for a
  // datagram under 12 bytes.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> formErrAnswer() const;

  // No answer came within noAnswerTimeout: logs the timeout and fails through the error
  // exit. Called by the flow, which keeps the deadlines, on the loop.
  void timeOut();

  [[nodiscard]] std::int64_t id() const noexcept { return id_; }
  // "Connection@" followed by the id, as every line of this connection starts.
  [[nodiscard]] std::string logPrefix() const;
  // The DNS message id the query goes upstream with; absent for a datagram under 2 bytes.
  [[nodiscard]] std::optional<std::uint16_t> messageId() const noexcept;

private:
  // Only create() can name this key: the constructor is public for make_shared alone.
  struct PassKey {
    explicit PassKey() = default;
  };

public:
  Connection(PassKey, std::int64_t id, std::vector<std::uint8_t> packet, std::uint32_t token,
             ErrorCallback onError);

private:
  // The frame of a query the fast path does not take: addToken's bytes behind their length.
  // Sets `outcome` to untaggable or failed (logged) when there is no frame.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>>
  framedThroughCodec(SendOutcome& outcome) const;
  // The query with its additional section replaced by the token record, or absent (logged)
  // when the codec cannot decode or encode it.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>>
  addToken(std::span<const std::uint8_t> packet) const;
  // The single failure exit: tells the flow.
  void errorCase();

  const ErrorCallback onError_;
  const std::int64_t id_;
  const std::vector<std::uint8_t> packet_;
  const std::uint32_t token_;
};

} // namespace velmora::proxy
