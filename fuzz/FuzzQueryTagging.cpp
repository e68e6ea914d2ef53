// Client datagrams go upstream through a fast path for common queries. Checks that whenever
// the fast path takes a datagram, its frame is byte for byte what the codec gives: decode,
// replace the additional section by the token record, encode behind a 2-byte length.
#include "dnsProxy/Connection.h"
#include "dnsProxy/QueryTagging.h"
#include "dnsProxy/dns/Message.h"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t token = 0xDEADBEEF;
  const std::span<const std::uint8_t> query(data, size);
  const auto fast = velmora::proxy::tagCommonQueryFrame(query, token);
  if (!fast) {
    return 0;
  }
  auto message = velmora::dns::deserialize(query);
  if (!message) {
    std::abort(); // the fast path took a query the codec cannot decode
  }
  message->additional.assign(1, velmora::proxy::Connection::makeTokenRecord(token));
  const auto viaCodec = velmora::dns::serializeTCP(*message);
  if (!viaCodec || *viaCodec != *fast) {
    std::abort();
  }
  return 0;
}
