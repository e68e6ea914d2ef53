#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <span>

namespace velmora::platform {

// Netlink messages and their attributes are 4-byte aligned records with a length in front.
// They are walked with explicit bounds (and copied out, never cast in place) rather than
// with the kernel's macros, which mix signed and unsigned arithmetic.
constexpr std::size_t netlinkAlign(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}

// Calls visit(header, payload) for each message in `bytes`, a buffer the kernel sent, until
// visit returns false or a message overruns the buffer.
template <typename Visit>
void forEachNetlinkMessage(std::span<const std::uint8_t> bytes, Visit visit) {
  constexpr std::size_t headerSize = netlinkAlign(sizeof(nlmsghdr));
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr header{};
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - offset) {
      return;
    }
    if (!visit(header, bytes.subspan(offset + headerSize, header.nlmsg_len - headerSize))) {
      return;
    }
    offset += netlinkAlign(header.nlmsg_len);
  }
}

} // namespace velmora::platform
