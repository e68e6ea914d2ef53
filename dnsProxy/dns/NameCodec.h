#pragma once

#include "dnsProxy/dns/Bytes.h"
#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Types.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::dns {

// The longest label the encoder writes. Length bytes 192 and up mark a compression pointer,
// so a longer label could not be read back as a label.
inline constexpr std::size_t maxLabelSize = 191;

// The highest offset a compression pointer can hold.
inline constexpr std::size_t maxPointerOffset = 0x3FFF;

// The compression dictionary of one message being written: a name or name suffix, exactly as
// it was passed to serializeName (case-sensitive), to the offset where its encoding begins.
// It keeps its own copy of each name, and hashes all suffixes of a name in one pass, so
// writing a name of n labels costs time in proportion to its length, not n times it.
class Labels {
public:
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  // Records `name` at `offset`, replacing an earlier entry.
  void record(std::string_view name, std::size_t offset);
  [[nodiscard]] std::size_t size() const noexcept { return offsets_.size(); }
  [[nodiscard]] bool empty() const noexcept { return offsets_.empty(); }

private:
  friend Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels);

  struct Key {
    std::string_view text; // points into texts_ once recorded
    std::uint64_t hash;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return key.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const noexcept { return a.text == b.text; }
  };

  [[nodiscard]] std::optional<std::size_t> find(const Key& key) const;
  // `key.text` must point into texts_ (see keep).
  void record(const Key& key, std::size_t offset);
  // A copy of `text` that lives as long as the dictionary.
  [[nodiscard]] std::string_view keep(std::string_view text);

  std::deque<std::string> texts_;
  std::unordered_map<Key, std::size_t, KeyHash, KeyEqual> offsets_;
};

// Decodes the name at the reader's position into its text form: labels joined with "." and a
// trailing "." ("." for the root). Follows compression pointers in a loop; each must point
// strictly before the start of the name it is found in, so every chain ends. Leaves the
// reader after the terminating zero byte or after the first pointer. Fails with
// invalidLabelSize, invalidLabelOffset, unicodeDecodingError or invalidIntegerSize.
[[nodiscard]] Result<std::string> deserializeName(ByteReader& reader);

// Appends the encoding of `name` (with or without the trailing dot), compressed against and
// recorded in `labels`. Names are split at every "."; empty components are dropped.
// Refuses, leaving `onto` partly written, a label over maxLabelSize bytes
// (invalidLabelSize) or a name that is not UTF-8 (unicodeDecodingError).
[[nodiscard]] Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels);

} // namespace velmora::dns
