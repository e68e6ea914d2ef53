#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::bench {

// Hands every complete framed (2-byte length prefix) query at the start of the first
// `filled` bytes of `input` to `onQuery`, without its prefix, then moves the incomplete rest
// to the front. Returns the size of that rest.
template <typename OnQuery>
std::size_t takeFramedQueries(std::vector<std::uint8_t>& input, std::size_t filled,
                              OnQuery&& onQuery) {
  std::size_t consumed = 0;
  while (filled - consumed >= 2) {
    const std::size_t length = std::size_t{input[consumed]} << 8 | input[consumed + 1];
    if (filled - consumed - 2 < length) {
      break;
    }
    onQuery(std::span<const std::uint8_t>(input).subspan(consumed + 2, length));
    consumed += 2 + length;
  }
  std::copy(input.begin() + static_cast<long>(consumed), input.begin() + static_cast<long>(filled),
            input.begin());
  return filled - consumed;
}

} // namespace velmora::bench
