// clampTTL rewrites answers from the upstream in place before they reach clients.
// Checks: the length never changes, a second pass changes nothing, every changed byte
// lies in a TTL field now holding the cap whose old value exceeded it, and that field
// does not belong to an OPT record.
#include "dnsProxy/TtlClamp.h"

#include <cstdlib>
#include <vector>

namespace {

using velmora::proxy::clampTTL;
using velmora::proxy::maxAnswerTTL;

std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// A capped TTL field starting at `start`, preceded by TYPE and CLASS.
bool isCappedTtlField(const std::vector<std::uint8_t>& before,
                      const std::vector<std::uint8_t>& after, std::size_t start) {
  if (start < 4 || start + 4 > after.size()) {
    return false;
  }
  const bool opt = before[start - 4] == 0x00 && before[start - 3] == 41;
  return !opt && readU32(after, start) == maxAnswerTTL && readU32(before, start) > maxAnswerTTL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> original(data, data + size);
  std::vector<std::uint8_t> once = original;
  clampTTL(once, maxAnswerTTL);
  if (once.size() != size) {
    std::abort();
  }
  std::vector<std::uint8_t> twice = once;
  clampTTL(twice, maxAnswerTTL);
  if (twice != once) {
    std::abort();
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (once[i] == original[i]) {
      continue;
    }
    bool explained = false;
    for (std::size_t back = 0; back < 4 && back <= i && !explained; ++back) {
      explained = isCappedTtlField(original, once, i - back);
    }
    if (!explained) {
      std::abort();
    }
  }
  std::vector<std::uint8_t> uncapped = original;
  clampTTL(uncapped, 0xFFFFFFFF);
  if (uncapped != original) {
    std::abort();
  }
  return 0;
}
