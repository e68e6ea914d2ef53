#include "platform/linux/NftablesRedirect.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(NftablesRedirectCommands, ReplaceAnyEarlierTableByOneOwnedRedirectOfUdpPort53) {
  const std::string commands = redirectTableCommands(5399);
  // A table of ours left by an older run (with or without the owner flag) goes first, in
  // the same transaction, so there is never a second one nor a moment without any.
  const auto deleted = commands.find("delete table inet velmora\n");
  const auto made = commands.find("table inet velmora {");
  ASSERT_NE(deleted, std::string::npos);
  ASSERT_NE(made, std::string::npos);
  EXPECT_LT(deleted, made);
  EXPECT_EQ(commands.find("add table inet velmora\n"), 0u); // so the delete never fails

  EXPECT_NE(commands.find("flags owner\n"), std::string::npos);
  EXPECT_EQ(commands.find("persist"), std::string::npos);
  EXPECT_NE(commands.find("type nat hook output"), std::string::npos);
  EXPECT_NE(commands.find("udp dport 53 redirect to :5399\n"), std::string::npos);
  // The listeners' own datagrams are exempt, before the redirect.
  const auto exempt = commands.find("ip saddr 127.0.0.1 udp sport 5399 accept\n");
  const auto exempt6 = commands.find("ip6 saddr ::1 udp sport 5399 accept\n");
  ASSERT_NE(exempt, std::string::npos);
  ASSERT_NE(exempt6, std::string::npos);
  EXPECT_LT(std::max(exempt, exempt6), commands.find("redirect"));

  EXPECT_EQ(deleteTableCommand(), "delete table inet velmora\n");
}

TEST(NftablesRedirectCommands, FailuresBecomeOneLine) {
  // Our own access is checked first, so a refusal is another process's owned table.
  const std::string refused = std::string("Error: Could not process rule: ") +
                              std::strerror(EPERM) + "\nadd table inet velmora\n^^^\n";
  EXPECT_EQ(describeNftablesFailure(refused),
            "--intercept: the nftables table inet velmora belongs to another running process");
  EXPECT_EQ(describeNftablesFailure(
                "Error: Could not process rule: No such file or directory\nadd table\n^^^\n"),
            "--intercept: nftables is not usable (Error: Could not process rule: No such file or "
            "directory)");
  EXPECT_EQ(describeNftablesFailure(""), "--intercept: nftables is not usable (unknown error)");
}

} // namespace
} // namespace velmora::platform
