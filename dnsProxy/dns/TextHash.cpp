/*
 * Hashes text as a polynomial over its bytes modulo 2^61 - 1. SuffixHashes first computes the
 * whole text's hash and base^n. Each call to from then moves a prefix hash and base^-i forward, so
 * each suffix hash costs only the characters advanced since the last call.
 */
#include "dnsProxy/dns/TextHash.h"

namespace velmora::dns {
namespace {

constexpr std::uint64_t hashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t hashBase = 1'000'003;

// Because 2^61 is 1 modulo the modulus, the bits above 61 fold onto the low 61 bits, and one
// conditional subtraction brings the sum back below the modulus.
constexpr std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
  const __uint128_t product = static_cast<__uint128_t>(a) * b;
  const std::uint64_t sum =
      static_cast<std::uint64_t>(product & hashModulus) + static_cast<std::uint64_t>(product >> 61);
  return sum >= hashModulus ? sum - hashModulus : sum;
}

// Square-and-multiply: exponent 5 (binary 101) multiplies in base^1 and base^4 and skips base^2.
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
  // Adding byte + 1 (1 to 256) keeps a zero byte from leaving the hash unchanged, so "" and "\0"
  // hash differently.
  const std::uint64_t next = mulMod(hash, hashBase) + static_cast<unsigned char>(c) + 1;
  return next >= hashModulus ? next - hashModulus : next;
}

} // namespace

std::uint64_t textHash(std::string_view text) noexcept {
  std::uint64_t hash = 0;
  for (const char c : text) {
    hash = step(hash, c);
  }
  return hash;
}

SuffixHashes::SuffixHashes(std::string_view text) noexcept : text_(text) {
  for (const char c : text) {
    wholeHash_ = step(wholeHash_, c);
    basePowerOfSize_ = mulMod(basePowerOfSize_, hashBase);
  }
}

// hash(text[i..n)) = prefix(n) - prefix(i) * base^(n - i), with base^-i kept as i advances.
std::uint64_t SuffixHashes::from(std::size_t start) noexcept {
  while (position_ < start) {
    prefixHash_ = step(prefixHash_, text_[position_]);
    inverseBasePower_ = mulMod(inverseBasePower_, hashBaseInverse);
    ++position_;
  }
  // prefix(i) * base^n * base^-i equals prefix(i) * base^(n - i), the term to remove.
  const std::uint64_t shifted = mulMod(prefixHash_, mulMod(basePowerOfSize_, inverseBasePower_));
  // Subtracts modulo the prime without unsigned underflow.
  return wholeHash_ >= shifted ? wholeHash_ - shifted : wholeHash_ + hashModulus - shifted;
}

} // namespace velmora::dns
