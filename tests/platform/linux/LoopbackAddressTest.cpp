/*
 * Checks isLoopbackAddress over literal addresses: all of 127/8, ::1 and IPv4-mapped 127 addresses
 * count, while unspecified, private, link-local and host names such as localhost do not.
 */
#include "platform/linux/LoopbackAddress.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(LoopbackAddressTest, OnlyAddressesThisMachineAloneCanReachAreLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.64.1.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddress(c.host), c.loopback) << c.host;
  }
}

} // namespace
} // namespace velmora::platform
