#pragma once

#include "platform/NWEndpoint.h"
#include "platform/UDPFlow.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Query datagrams as a client's flow hands them to the provider, for the tests of the
// provider and of a flow's intake.
namespace velmora::proxy::testing {

// A query for `name` (type A, class IN) with message id `id`.
inline std::vector<std::uint8_t> query(std::string_view name, std::uint8_t id = 1) {
  std::vector<std::uint8_t> bytes = {0x00, id,   0x01, 0x00, 0x00, 0x01,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    bytes.push_back(static_cast<std::uint8_t>(dot - start));
    bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return bytes;
}

// The address the client sent its queries to.
inline const platform::NWEndpoint resolverEndpoint{"127.0.0.1", 53};

// One read's worth of datagrams, all sent to resolverEndpoint.
inline platform::DatagramBatch batchOf(std::vector<std::vector<std::uint8_t>> datagrams) {
  platform::DatagramBatch batch;
  for (auto& bytes : datagrams) {
    batch.push_back({std::move(bytes), resolverEndpoint});
  }
  return batch;
}

} // namespace velmora::proxy::testing
