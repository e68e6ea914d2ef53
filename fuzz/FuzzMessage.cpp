// Properties of the message codec on any input:
//  - decoding either fails with a DecodeError or yields a message;
//  - a decoded message encodes (the one refusal possible: compressed names that, written
//    out again, push a record's data past 65,535 bytes, which needs a larger input);
//  - decoding that encoding gives the same message, up to names: a label that holds a "."
//    comes back split there (empty pieces dropped), as the text form of names implies;
//  - encoding is then stable;
//  - the TCP frame of a message decodes to the same message;
//  - the input read as a TCP frame decodes like its payload read directly.
#include "dnsProxy/dns/Message.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace velmora::dns;

void require(bool condition, const char* property) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

// A name as the encoder sees it: split at every ".", empty pieces dropped.
std::string normalizedName(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      out.append(text.substr(start, end - start)).push_back('.');
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

struct NormalizeNames {
  void operator()(ServiceRecord& r) const { r.server = normalizedName(r.server); }
  void operator()(PointerRecord& r) const { r.destination = normalizedName(r.destination); }
  void operator()(AliasRecord& r) const { r.canonicalName = normalizedName(r.canonicalName); }
  void operator()(StartOfAuthorityRecord& r) const {
    r.mname = normalizedName(r.mname);
    r.rname = normalizedName(r.rname);
  }
  void operator()(auto&) const {}
};

Message normalized(Message message) {
  for (Question& question : message.questions) {
    question.name = normalizedName(question.name);
  }
  for (auto* section : {&message.answers, &message.authorities, &message.additional}) {
    for (ResourceRecord& record : *section) {
      name(record) = normalizedName(name(record));
      std::visit(NormalizeNames{}, record);
    }
  }
  return message;
}

void checkRoundTrip(const Message& message) {
  const auto encoded = serialize(message);
  if (!encoded.ok() && encoded.error() == DecodeError::invalidDataSize) {
    return;
  }
  require(encoded.ok(), "a decoded message encodes");
  const auto again = deserialize(*encoded);
  require(again.ok(), "our encoding decodes");
  require(debugDescription(*again) == debugDescription(normalized(message)),
          "decode(encode(m)) is m, names normalized");
  // Once names are normalized, encoding and decoding are exact inverses.
  const auto reencoded = serialize(*again);
  require(reencoded.ok(), "a re-decoded message encodes");
  const auto third = deserialize(*reencoded);
  require(third.ok() && debugDescription(*third) == debugDescription(*again),
          "normalized messages round-trip");
  const auto stable = serialize(*third);
  require(stable.ok() && *stable == *reencoded, "encoding is stable");

  const auto frame = serializeTCP(message);
  require(frame.ok() == (encoded->size() <= maxTCPMessageSize), "framed when it fits");
  if (frame.ok()) {
    const auto unframed = deserializeTCP(*frame);
    require(unframed.ok() && debugDescription(*unframed) == debugDescription(*again),
            "TCP frame decodes to the message");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto message = deserialize(input);
  if (message.ok()) {
    checkRoundTrip(*message);
  }

  const auto framed = deserializeTCP(input);
  if (size >= 2) {
    const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
    if (length <= size - 2) {
      const auto direct = deserialize(input.subspan(2, length));
      require(framed.ok() == direct.ok(), "frame and payload agree");
      require(framed.ok() ? debugDescription(*framed) == debugDescription(*direct)
                          : framed.error() == direct.error(),
              "frame and payload agree");
    } else {
      require(!framed.ok() && framed.error() == DecodeError::invalidMessageSize,
              "short frame is invalidMessageSize");
    }
  } else {
    require(!framed.ok() && framed.error() == DecodeError::invalidIntegerSize,
            "frame without a prefix is invalidIntegerSize");
  }
  return 0;
}
