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

// Texts are hashed as polynomials modulo the prime 2^61 - 1, so the hash of any suffix
// follows from prefix hashes in constant time, and crafted texts cannot collide by the
// pattern that breaks hashing modulo 2^64.
constexpr std::uint64_t hashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t hashBase = 1'000'003;

constexpr std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
  const __uint128_t product = static_cast<__uint128_t>(a) * b;
  std::uint64_t sum =
      static_cast<std::uint64_t>(product & hashModulus) + static_cast<std::uint64_t>(product >> 61);
  return sum >= hashModulus ? sum - hashModulus : sum;
}

constexpr std::uint64_t powMod(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  while (exponent > 0) {
    if ((exponent & 1) != 0) {
      result = mulMod(result, base);
    }
    base = mulMod(base, base);
    exponent >>= 1;
  }
  return result;
}

// Fermat: the inverse of the base modulo a prime.
constexpr std::uint64_t hashBaseInverse = powMod(hashBase, hashModulus - 2);
static_assert(mulMod(hashBase, hashBaseInverse) == 1);

constexpr std::uint64_t step(std::uint64_t hash, char c) {
  const std::uint64_t next = mulMod(hash, hashBase) + static_cast<unsigned char>(c) + 1;
  return next >= hashModulus ? next - hashModulus : next;
}

std::uint64_t textHash(std::string_view text) {
  std::uint64_t hash = 0;
  for (const char c : text) {
    hash = step(hash, c);
  }
  return hash;
}

// Hashes of the suffixes of one text, asked for from left to right:
// hash(text[i..n)) = prefix(n) - prefix(i) * base^(n - i).
class SuffixHashes {
public:
  explicit SuffixHashes(std::string_view text) : text_(text) {
    for (const char c : text) {
      wholeHash_ = step(wholeHash_, c);
      basePowerOfSize_ = mulMod(basePowerOfSize_, hashBase);
    }
  }

  // `start` must not decrease between calls.
  std::uint64_t from(std::size_t start) {
    while (position_ < start) {
      prefixHash_ = step(prefixHash_, text_[position_]);
      inverseBasePower_ = mulMod(inverseBasePower_, hashBaseInverse);
      ++position_;
    }
    const std::uint64_t shifted = mulMod(prefixHash_, mulMod(basePowerOfSize_, inverseBasePower_));
    return wholeHash_ >= shifted ? wholeHash_ - shifted : wholeHash_ + hashModulus - shifted;
  }

private:
  std::string_view text_;
  std::uint64_t wholeHash_ = 0;
  std::uint64_t basePowerOfSize_ = 1;
  std::size_t position_ = 0;
  std::uint64_t prefixHash_ = 0;
  std::uint64_t inverseBasePower_ = 1;
};

// The components of `text` joined with "." without leading or trailing dots: a view of
// `text` unless it has empty components inside, then a copy made by `keep`.
template <typename Keep> std::string_view joinedComponents(std::string_view text, Keep keep) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == '.') {
    ++start;
  }
  std::size_t end = text.size();
  while (end > start && text[end - 1] == '.') {
    --end;
  }
  const std::string_view core = text.substr(start, end - start);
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

std::optional<std::size_t> Labels::find(std::string_view name) const {
  return find(Key{name, textHash(name)});
}

void Labels::record(std::string_view name, std::size_t offset) {
  const std::string_view kept = keep(name);
  record(Key{kept, textHash(kept)}, offset);
}

std::optional<std::size_t> Labels::find(const Key& key) const {
  const auto entry = offsets_.find(key);
  if (entry == offsets_.end()) {
    return std::nullopt;
  }
  return entry->second;
}

void Labels::record(const Key& key, std::size_t offset) {
  offsets_.insert_or_assign(key, offset);
}

std::string_view Labels::keep(std::string_view text) {
  return texts_.emplace_back(text);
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
  // The first key is the name exactly as passed; later keys are its suffixes without a
  // trailing dot, so a dotted name and its undotted form share only deeper suffixes.
  const Labels::Key outer{name, textHash(name)};
  if (const auto offset = labels.find(outer); offset && *offset <= maxPointerOffset) {
    appendPointer(onto, *offset);
    return {};
  }
  const std::string_view kept = labels.keep(name);
  labels.record(Labels::Key{kept, outer.hash}, onto.size());

  const std::string_view components =
      joinedComponents(kept, [&](std::string_view text) { return labels.keep(text); });
  if (components.empty()) {
    appendU8(onto, 0);
    return {};
  }
  SuffixHashes suffixes(components);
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
    const Labels::Key suffix{components.substr(start), suffixes.from(start)};
    if (const auto offset = labels.find(suffix); offset && *offset <= maxPointerOffset) {
      appendPointer(onto, *offset);
      return {};
    }
    labels.record(suffix, onto.size());
  }
}

} // namespace velmora::dns
