/*
 * Converts whole DNS messages to and from wire bytes. Decoding checks the fixed header and unpacks
 * the flags word into Message fields. It then reads the questions and the three record sections in
 * wire order through one ByteReader, so each read starts where the last one stopped, and the first
 * error returns at once. Encoding checks the flag fields and section sizes before writing
 * anything, writes the header at fixed offsets, then writes the questions and records with one
 * shared Labels, so later names compress against earlier ones. The TCP forms add or strip a 2-byte
 * length prefix.
 */
#include "dnsProxy/dns/Message.h"

#include "dnsProxy/dns/Bytes.h"
#include "dnsProxy/dns/DataExtensions.h"
#include "dnsProxy/dns/NameCodec.h"
#include "dnsProxy/dns/WireClass.h"

namespace velmora::dns {
namespace {

constexpr std::uint8_t maxFourBitValue = 15;

// Most queries and answers fit; larger ones grow the buffer as usual.
constexpr std::size_t typicalMessageSize = 512;

struct Counts {
  std::uint16_t questions;
  std::uint16_t answers;
  std::uint16_t authorities;
  std::uint16_t additional;
};

Result<Question> readQuestion(ByteReader& reader) {
  auto name = deserializeName(reader);
  if (!name) {
    return name.error();
  }
  const auto type = reader.readU16();
  if (!type) {
    return type.error();
  }
  const auto cls = reader.readU16();
  if (!cls) {
    return cls.error();
  }
  return Question{std::move(*name), *type, uniqueOf(*cls), internetClassOf(*cls)};
}

// Entries are appended as their bytes are read: a count alone never sizes memory.
Result<void> readRecords(ByteReader& reader, std::uint16_t count,
                         std::vector<ResourceRecord>& section) {
  for (std::uint16_t i = 0; i < count; ++i) {
    if (auto read = deserializeRecord(reader, section); !read) {
      return read;
    }
  }
  return {};
}

Result<std::uint16_t> flagsWord(const Message& message) {
  // Larger values would spill into neighbouring bits: an operationCode of 16 shifted by 11 would
  // set bit 15, the response flag. Example: a response with operationCode 2, recursionDesired set
  // and returnCode 3 gives 0x8000 | 0x1000 | 0x100 | 3 = 0x9103.
  if (message.operationCode > maxFourBitValue || message.returnCode > maxFourBitValue) {
    return DecodeError::invalidIntegerSize;
  }
  unsigned flags = static_cast<unsigned>(message.operationCode) << 11;
  flags |= message.type == MessageType::response ? 0x8000U : 0U;
  flags |= message.authoritativeAnswer ? 0x400U : 0U;
  flags |= message.truncation ? 0x200U : 0U;
  flags |= message.recursionDesired ? 0x100U : 0U;
  flags |= message.recursionAvailable ? 0x80U : 0U;
  flags |= message.returnCode;
  return static_cast<std::uint16_t>(flags);
}

Result<Counts> sectionCounts(const Message& message) {
  for (const std::size_t size : {message.questions.size(), message.answers.size(),
                                 message.authorities.size(), message.additional.size()}) {
    // Each count goes into a 16-bit header field, so a larger size would be truncated.
    if (size > maxSectionCount) {
      return DecodeError::invalidIntegerSize;
    }
  }
  return Counts{static_cast<std::uint16_t>(message.questions.size()),
                static_cast<std::uint16_t>(message.answers.size()),
                static_cast<std::uint16_t>(message.authorities.size()),
                static_cast<std::uint16_t>(message.additional.size())};
}

Result<void> writeQuestion(const Question& question, Bytes& onto, Labels& labels) {
  // The class is checked before the name is written, so this refusal leaves onto untouched.
  const auto cls = wireClass(question.unique, question.internetClass);
  if (!cls) {
    return cls.error();
  }
  if (auto written = serializeName(question.name, onto, labels); !written) {
    return written;
  }
  appendU16(onto, question.type);
  appendU16(onto, *cls);
  return {};
}

} // namespace

Result<Message> deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < headerSize) {
    return DecodeError::invalidMessageSize;
  }
  ByteReader reader(bytes);
  // The header fits (checked above), so these reads cannot fail.
  const std::uint16_t id = *reader.readU16();
  const std::uint16_t flags = *reader.readU16();
  const Counts counts{*reader.readU16(), *reader.readU16(), *reader.readU16(), *reader.readU16()};

  Message message;
  message.id = id;
  message.type = (flags & 0x8000) != 0 ? MessageType::response : MessageType::query;
  // Bits 11 to 14 hold operationCode, and the low four bits hold returnCode.
  message.operationCode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
  message.authoritativeAnswer = (flags & 0x400) != 0;
  message.truncation = (flags & 0x200) != 0;
  message.recursionDesired = (flags & 0x100) != 0;
  message.recursionAvailable = (flags & 0x80) != 0;
  message.returnCode = static_cast<std::uint8_t>(flags & 0xF);

  for (std::uint16_t i = 0; i < counts.questions; ++i) {
    auto question = readQuestion(reader);
    if (!question) {
      return question.error();
    }
    message.questions.push_back(std::move(*question));
  }
  // Answers, authorities and additional are read in the order the wire holds them, each for
  // exactly the count from the header.
  for (const auto& [count, section] : {std::pair{counts.answers, &message.answers},
                                       std::pair{counts.authorities, &message.authorities},
                                       std::pair{counts.additional, &message.additional}}) {
    if (auto read = readRecords(reader, count, *section); !read) {
      return read.error();
    }
  }
  return message;
}

Result<Message> deserializeTCP(std::span<const std::uint8_t> frame) {
  ByteReader reader(frame);
  const auto length = reader.readU16();
  if (!length) {
    return length.error();
  }
  const auto payload = reader.readBytes(*length, DecodeError::invalidMessageSize);
  if (!payload) {
    return payload.error();
  }
  // The payload view starts at offset 0 of its own, so pointers count from the message.
  return deserialize(*payload);
}

Result<Bytes> serialize(const Message& message) {
  const auto flags = flagsWord(message);
  if (!flags) {
    return flags.error();
  }
  const auto counts = sectionCounts(message);
  if (!counts) {
    return counts.error();
  }
  Bytes out;
  out.reserve(typicalMessageSize);
  // One dictionary per message: offsets count from out's first byte, where the header begins.
  Labels labels;
  // The header is sized first, and its six fields are then set in place with writeU16At.
  out.resize(headerSize);
  writeU16At(out, 0, message.id);
  writeU16At(out, 2, *flags);
  writeU16At(out, 4, counts->questions);
  writeU16At(out, 6, counts->answers);
  writeU16At(out, 8, counts->authorities);
  writeU16At(out, 10, counts->additional);
  for (const Question& question : message.questions) {
    if (auto written = writeQuestion(question, out, labels); !written) {
      return written.error();
    }
  }
  // Records follow in the same section order as the counts just written.
  for (const auto* section : {&message.answers, &message.authorities, &message.additional}) {
    for (const ResourceRecord& record : *section) {
      if (auto written = serialize(record, out, labels); !written) {
        return written.error();
      }
    }
  }
  return out;
}

Result<Bytes> serializeTCP(const Message& message) {
  auto encoded = serialize(message);
  if (!encoded) {
    return encoded.error();
  }
  // Checked before the cast below, which would otherwise cut the length to 16 bits.
  if (encoded->size() > maxTCPMessageSize) {
    return DecodeError::invalidMessageSize;
  }
  Bytes frame;
  frame.reserve(encoded->size() + 2);
  // Example: a 300-byte message gets the prefix bytes 0x01 0x2C.
  appendU16(frame, static_cast<std::uint16_t>(encoded->size()));
  appendBytes(frame, *encoded);
  return frame;
}

} // namespace velmora::dns
