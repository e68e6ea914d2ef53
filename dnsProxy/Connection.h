#pragma once

#include "dnsProxy/dns/Records.h"
#include "platform/Channel.h"
#include "platform/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::proxy {

// One forwarded query: tags it with the account token, frames it behind a 2-byte length,
// writes it to the flow's upstream channel and waits 5 s for an answer. It never reads
// the channel; the flow retires it when the answer arrives.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  // The flow's error callback; it refers to the flow weakly.
  using ErrorCallback = std::function<void(const std::shared_ptr<Connection>&)>;

  // How long a query waits for its answer before the connection gives up.
  static constexpr std::chrono::nanoseconds noAnswerTimeout = std::chrono::seconds(5);

  // A connection for `packet` (the client's datagram) with the next process-wide id.
  // Logs nothing. Thread-safe.
  [[nodiscard]] static std::shared_ptr<Connection>
  create(std::vector<std::uint8_t> packet, std::uint32_t token, ErrorCallback onError);

  // The token record: owner "<Root>" (an ordinary label), type 65517, class IN, TTL 0,
  // RDATA the token big-endian. 22 bytes on the wire.
  [[nodiscard]] static dns::Record makeTokenRecord(std::uint32_t token);

  // Tags, frames and writes the query, and arms the 5 s no-answer timer on the channel's
  // loop. Call once, on that loop. A tagged query over 65,535 bytes is not written: it
  // fails through the error exit.
  void sendPacket(platform::Channel& channel);

  // The answer arrived: stops the no-answer timer. Call on the channel's loop.
  void retire();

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
  // The query with its additional section replaced by the token record, or the packet
  // unchanged when the codec cannot decode or encode it.
  [[nodiscard]] std::vector<std::uint8_t> addToken(std::span<const std::uint8_t> packet) const;
  // The single failure exit: stops the timer and tells the flow.
  void errorCase();

  const ErrorCallback onError_;
  const std::int64_t id_;
  platform::TaskHandle noAnswerTask_;
  const std::vector<std::uint8_t> packet_;
  const dns::Record tokenRecord_;
};

} // namespace velmora::proxy
