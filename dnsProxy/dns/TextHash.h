#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::dns {

// Texts hashed as polynomials modulo the prime 2^61 - 1: the hash of any suffix follows from
// prefix hashes in constant time, and crafted texts cannot collide by the pattern that
// breaks polynomial hashing modulo 2^64.
[[nodiscard]] std::uint64_t textHash(std::string_view text) noexcept;

// The hashes of the suffixes of one text, asked for from left to right, each equal to
// textHash of that suffix, in time linear in the text overall.
class SuffixHashes {
public:
  explicit SuffixHashes(std::string_view text) noexcept;
  // textHash(text.substr(start)); `start` must not decrease between calls.
  [[nodiscard]] std::uint64_t from(std::size_t start) noexcept;

private:
  std::string_view text_;
  std::uint64_t wholeHash_ = 0;
  std::uint64_t basePowerOfSize_ = 1;
  std::size_t position_ = 0;
  std::uint64_t prefixHash_ = 0;
  std::uint64_t inverseBasePower_ = 1;
};

} // namespace velmora::dns
