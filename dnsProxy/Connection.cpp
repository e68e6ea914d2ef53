/*
 * Forwards one client query to the upstream channel, tagged with the account token and framed
 * behind a 2-byte length. sendPacket first tries tagCommonQueryFrame; only when that gives nothing
 * does the query go through the codec, where addToken decodes it, replaces its additional section
 * and re-encodes it. A query the codec cannot handle is returned as untaggable without being
 * written, so the caller answers it with formErrAnswer. An oversized query or a timeout goes
 * through errorCase, which hands this connection to the flow's callback.
 */
#include "dnsProxy/Connection.h"

#include "dnsProxy/LogLine.h"
#include "dnsProxy/QueryTagging.h"
#include "dnsProxy/Screening.h"
#include "dnsProxy/dns/DataExtensions.h"
#include "dnsProxy/dns/Message.h"
#include "dnsProxy/dns/Wire.h"

#include <atomic>
#include <limits>

namespace velmora::proxy {
namespace {

// Ids start at 1 and are never reused; an atomic counter is the lock-free form of a
// counter under a lock.
std::atomic<std::int64_t> connectionCounter{0};

constexpr std::uint16_t tokenRecordType = 65517;

// Lines carry "Connection@" and the id, composed only when info logging is on.
constexpr std::string_view prefix = "Connection@";

} // namespace

std::shared_ptr<Connection> Connection::create(std::vector<std::uint8_t> packet,
                                               std::uint32_t token, ErrorCallback onError) {
  // fetch_add returns the value before the increment, so adding 1 makes the first id 1; relaxed
  // order is enough because only uniqueness matters, not ordering against other memory.
  const std::int64_t id = connectionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::make_shared<Connection>(PassKey{}, id, std::move(packet), token, std::move(onError));
}

Connection::Connection(PassKey, std::int64_t id, std::vector<std::uint8_t> packet,
                       std::uint32_t token, ErrorCallback onError)
    : onError_(std::move(onError)), id_(id), packet_(std::move(packet)), token_(token) {}

dns::Record Connection::makeTokenRecord(std::uint32_t token) {
  dns::Record record;
  // Not the root name: the encoder writes these six characters as one label.
  record.name = "<Root>";
  record.type = tokenRecordType;
  record.internetClass = dns::recordClass::internet;
  record.unique = false;
  record.ttl = 0;
  dns::appendU32(record.data, token);
  return record;
}

std::string Connection::logPrefix() const {
  return std::string(prefix) + std::to_string(id_);
}

std::optional<std::uint16_t> Connection::messageId() const noexcept {
  if (packet_.size() < 2) {
    return std::nullopt;
  }
  // The id is the header's first two bytes; the query bytes are never rewritten, so this is also
  // the id sent upstream.
  return dns::readU16At(packet_, 0);
}

std::optional<std::vector<std::uint8_t>>
Connection::addToken(std::span<const std::uint8_t> packet) const {
  auto message = dns::deserialize(packet);
  if (message) {
    // assign(1, ...) drops every record the client put in the additional section, its OPT record
    // included, so exactly one token record goes out.
    message->additional.assign(1, makeTokenRecord(token_));
    auto encoded = dns::serialize(*message);
    if (encoded) {
      logLine("✅", prefix, id_, " addToken OK✅");
      return std::move(encoded).value();
    }
    logLine("🆘", prefix, id_, ": addToken failed: ", dns::toString(encoded.error()),
            ", answering FORMERR🆘");
  } else {
    logLine("🆘", prefix, id_, ": addToken failed: ", dns::toString(message.error()),
            ", answering FORMERR🆘");
  }
  return std::nullopt;
}

Connection::SendOutcome Connection::sendPacket(platform::Channel& channel) {
  logLine(prefix, id_, " sendPacket");
  // An empty result here means the fast path does not take this query, not that it failed.
  std::optional<std::vector<std::uint8_t>> frame = tagCommonQueryFrame(packet_, token_);
  if (frame) {
    logLine("✅", prefix, id_, " addToken OK✅");
  } else {
    SendOutcome outcome = SendOutcome::awaitingAnswer;
    frame = framedThroughCodec(outcome);
    if (!frame) {
      // Only failed goes through the error exit; untaggable is returned unreported so the caller
      // can answer it locally.
      if (outcome == SendOutcome::failed) {
        errorCase();
      }
      return outcome;
    }
  }
  // The size minus 2 leaves out the length prefix, so the log shows the query's own length.
  logLine("✅", prefix, id_, ": TCP write ", frame->size() - 2, " bytes + 2 byte length prefix ✅");
  channel.writeAndFlush(std::move(*frame));
  return SendOutcome::awaitingAnswer;
}

std::optional<std::vector<std::uint8_t>> Connection::formErrAnswer() const {
  return makeFORMERRResponse(packet_);
}

std::optional<std::vector<std::uint8_t>>
Connection::framedThroughCodec(SendOutcome& outcome) const {
  const std::optional<std::vector<std::uint8_t>> payload = addToken(packet_);
  if (!payload) {
    outcome = SendOutcome::untaggable;
    return std::nullopt;
  }
  const std::size_t n = payload->size();
  // For example, 65,536 bytes would wrap to a prefix of 0.
  if (n > std::numeric_limits<std::uint16_t>::max()) {
    // A wrapped length would desynchronise every later answer on the stream.
    logLine("🆘", prefix, id_, ": query of ", n, " bytes does not fit the length prefix🆘");
    outcome = SendOutcome::failed;
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(n + 2);
  dns::appendU16(frame, static_cast<std::uint16_t>(n));
  dns::appendBytes(frame, *payload);
  return frame;
}

void Connection::timeOut() {
  logLine("🆘", prefix, id_, ": no answer from upstream (timeout) 🆘");
  errorCase();
}

void Connection::errorCase() {
  // shared_from_this needs a shared owner, which create() always provides through make_shared.
  onError_(shared_from_this());
  logLine("🆘", prefix, id_, ": errorCase🆘");
}

} // namespace velmora::proxy
