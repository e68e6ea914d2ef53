#include "dnsProxy/dns/NameCodec.h"

#include "dnsProxy/dns/DataExtensions.h"
#include "dnsProxy/dns/Utf8.h"

namespace velmora::dns {
namespace {

constexpr std::uint8_t pointerMark = 0xC0;

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Text reached through a pointer is split at every "." again, empty pieces dropped, so a
// label holding a "." counts as two labels there (and "." alone as none).
void appendSplitAtDots(std::string& text, std::string_view label) {
  std::size_t start = 0;
  while (start <= label.size()) {
    std::size_t end = label.find('.', start);
    if (end == std::string_view::npos) {
      end = label.size();
    }
    if (end > start) {
      text.append(label.substr(start, end - start));
      text.push_back('.');
    }
    start = end + 1;
  }
}

std::size_t firstNonDot(std::string_view text, std::size_t from) {
  while (from < text.size() && text[from] == '.') {
    ++from;
  }
  return from;
}

// The components after the first one, joined with "." without a trailing dot: a plain view
// of `text` unless it has empty components inside, then a copy in `storage`.
std::string_view remainingComponents(std::string_view text, std::string& storage) {
  const std::size_t start = firstNonDot(text, 0);
  std::size_t end = text.size();
  while (end > start && text[end - 1] == '.') {
    --end;
  }
  const std::string_view rest = text.substr(start, end - start);
  if (rest.find("..") == std::string_view::npos) {
    return rest;
  }
  std::string joined;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '.' || rest[i - 1] != '.') {
      joined.push_back(rest[i]);
    }
  }
  storage = std::move(joined);
  return storage;
}

} // namespace

std::optional<std::size_t> Labels::find(std::string_view name) const {
  const auto entry = offsets_.find(name);
  if (entry == offsets_.end()) {
    return std::nullopt;
  }
  return entry->second;
}

void Labels::record(std::string_view name, std::size_t offset) {
  const auto entry = offsets_.find(name);
  if (entry != offsets_.end()) {
    entry->second = offset;
  } else {
    offsets_.emplace(std::string(name), offset);
  }
}

Result<std::string> deserializeName(ByteReader& reader) {
  // A second cursor walks the labels and pointers; `reader` stops after the first pointer.
  ByteReader walker(reader.message(), reader.position());
  std::size_t nameStart = walker.position();
  std::size_t resumeAt = 0;
  bool throughPointer = false;
  std::string text;
  while (true) {
    if (walker.atEnd()) {
      reader.moveToEnd();
      return DecodeError::invalidLabelOffset;
    }
    const std::uint8_t length = *walker.readU8();
    if (length == 0) {
      break;
    }
    if (length >= pointerMark) {
      const auto low = walker.readU8();
      if (!low) {
        reader.moveToEnd();
        return DecodeError::invalidIntegerSize;
      }
      const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | *low;
      // Strictly backwards from the name being followed: every chain ends, loops are
      // impossible, and a name can never point into itself.
      if (target >= nameStart) {
        reader.moveToEnd();
        return DecodeError::invalidLabelOffset;
      }
      if (!throughPointer) {
        resumeAt = walker.position();
        throughPointer = true;
      }
      nameStart = target;
      walker.seek(target);
      continue;
    }
    const auto label = walker.readBytes(length, DecodeError::invalidLabelSize);
    if (!label) {
      reader.moveToEnd();
      return label.error();
    }
    if (!isValidUtf8(*label)) {
      reader.moveToEnd();
      return DecodeError::unicodeDecodingError;
    }
    if (throughPointer) {
      appendSplitAtDots(text, asText(*label));
    } else {
      text.append(asText(*label));
      text.push_back('.');
    }
  }
  reader.seek(throughPointer ? resumeAt : walker.position());
  if (text.empty()) {
    text.push_back('.'); // the root
  }
  return text;
}

Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels) {
  if (!isValidUtf8(name)) {
    return DecodeError::unicodeDecodingError;
  }
  std::string storage;
  // `rest` is the key of this round: the name as passed, then each undotted suffix.
  std::string_view rest = name;
  while (true) {
    if (!labels.empty()) {
      if (const auto offset = labels.find(rest); offset && *offset <= maxPointerOffset) {
        appendU16(onto, static_cast<std::uint16_t>(0xC000 | *offset));
        return {};
      }
    }
    labels.record(rest, onto.size());
    const std::size_t start = firstNonDot(rest, 0);
    if (start == rest.size()) {
      appendU8(onto, 0);
      return {};
    }
    std::size_t end = rest.find('.', start);
    if (end == std::string_view::npos) {
      end = rest.size();
    }
    const std::string_view label = rest.substr(start, end - start);
    if (label.size() > maxLabelSize) {
      return DecodeError::invalidLabelSize;
    }
    appendU8(onto, static_cast<std::uint8_t>(label.size()));
    appendBytes(onto, std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    rest = remainingComponents(rest.substr(end), storage);
    if (rest.empty()) {
      appendU8(onto, 0);
      return {};
    }
  }
}

} // namespace velmora::dns
