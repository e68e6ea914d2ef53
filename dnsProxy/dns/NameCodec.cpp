#include "dnsProxy/dns/NameCodec.h"

#include "dnsProxy/dns/DataExtensions.h"
#include "dnsProxy/dns/TextHash.h"
#include "dnsProxy/dns/Utf8.h"

#include <optional>

namespace velmora::dns {
namespace {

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

// Where the components of `name` lie, joined with "." without leading or trailing dots: in
// `name` itself unless it has empty components inside, then in a joined copy that `keep`
// stores.
template <typename Keep> std::string_view joinedComponents(std::string_view name, Keep keep) {
  std::size_t start = 0;
  while (start < name.size() && name[start] == '.') {
    ++start;
  }
  std::size_t end = name.size();
  while (end > start && name[end - 1] == '.') {
    --end;
  }
  const std::string_view core = name.substr(start, end - start);
  if (core.find("..") == std::string_view::npos) {
    return core;
  }
  std::string joined;
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (core[i] != '.' || core[i - 1] != '.') {
      joined.push_back(core[i]);
    }
  }
  return keep(joined);
}

void appendPointer(Bytes& onto, std::size_t offset) {
  appendU16(onto, static_cast<std::uint16_t>(0xC000 | offset));
}

} // namespace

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
  if (text.empty()) {
    text.push_back('.'); // the root
  }
  // Refused like a pointer that leads nowhere: it is the pointers that re-expand names.
  if (!reader.takeNameText(text.size())) {
    reader.moveToEnd();
    return DecodeError::invalidLabelOffset;
  }
  reader.seek(throughPointer ? resumeAt : walker.position());
  return text;
}

Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels) {
  if (!isValidUtf8(name)) {
    return DecodeError::unicodeDecodingError;
  }
  // The first key is the name exactly as passed; later keys are its suffixes without a
  // trailing dot, so a dotted name and its undotted form share only deeper suffixes.
  // Hashes matter only once the dictionary is large enough to be indexed.
  const std::uint64_t nameHash = labels.indexed() ? textHash(name) : 0;
  Labels::Entry* entry = labels.find(name, nameHash);
  if (entry != nullptr && entry->offset <= maxPointerOffset) {
    appendPointer(onto, entry->offset);
    return {};
  }
  // Suffix keys are views into the dictionary's own copy of the name.
  const std::string_view kept = labels.keep(name);
  if (entry != nullptr) {
    entry->offset = onto.size(); // the earlier copy is out of a pointer's reach
  } else {
    labels.add(kept, nameHash, onto.size());
  }

  const std::string_view components =
      joinedComponents(kept, [&](std::string_view text) { return labels.keep(text); });
  if (components.empty()) {
    appendU8(onto, 0);
    return {};
  }
  std::optional<SuffixHashes> suffixes;
  std::size_t start = 0;
  while (true) {
    std::size_t end = components.find('.', start);
    if (end == std::string_view::npos) {
      end = components.size();
    }
    const std::string_view label = components.substr(start, end - start);
    if (label.size() > maxLabelSize) {
      return DecodeError::invalidLabelSize;
    }
    appendU8(onto, static_cast<std::uint8_t>(label.size()));
    appendBytes(onto, std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    if (end == components.size()) {
      appendU8(onto, 0);
      return {};
    }
    start = end + 1;
    const std::string_view suffix = components.substr(start);
    std::uint64_t suffixHash = 0;
    if (labels.indexed()) {
      if (!suffixes) {
        suffixes.emplace(components);
      }
      suffixHash = suffixes->from(start);
    }
    entry = labels.find(suffix, suffixHash);
    if (entry != nullptr && entry->offset <= maxPointerOffset) {
      appendPointer(onto, entry->offset);
      return {};
    }
    if (entry != nullptr) {
      entry->offset = onto.size();
    } else {
      labels.add(suffix, suffixHash, onto.size());
    }
  }
}

} // namespace velmora::dns
