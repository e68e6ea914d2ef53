/*
 * Checks parseProxyCommandLine, which turns an argument list into options or an error message;
 * every failing case here gives no options and a non-empty error. Options accept both "--name
 * value" and "--name=value", and repeated --listen and --upstream keep their order and address
 * family. --root prefixes both the store path and the status path, while --config replaces only
 * the store path.
 */
#include "dnsProxy/ProxyCommandLine.h"

#include <gtest/gtest.h>
#include <vector>

namespace velmora::proxy {
namespace {

// Wraps the parser so each test can pass a brace list of literals as the argument vector.
ProxyCommandLine parse(std::vector<std::string_view> arguments) {
  return parseProxyCommandLine(arguments);
}

TEST(ProxyCommandLine, DefaultsListenOnLoopbackPort53WithTheBuiltInResolversAndTheStore) {
  // With no arguments the defaults apply: one IPv4 loopback listener on port 53, no token, no
  // status, help or version, and the default log level.
  const auto parsed = parse({});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->listen, (std::vector<ListenAddress>{{"127.0.0.1", 53, false}}));
  EXPECT_EQ(parsed.options->upstreams, defaultUpstreams());
  EXPECT_FALSE(parsed.options->token);
  EXPECT_EQ(parsed.options->storePath, "/var/lib/velmora/dnsproxy.plist");
  EXPECT_EQ(parsed.options->statusPath, "/run/velmora/status");
  EXPECT_FALSE(parsed.options->showStatus);
  EXPECT_EQ(parsed.options->logLevel, platform::LogLevel::defaultLevel);
  EXPECT_FALSE(parsed.options->showHelp);
  EXPECT_FALSE(parsed.options->showVersion);
}

TEST(ProxyCommandLine, BuiltInResolversAreTwoIPv6ThenTwoIPv4AtPort1253) {
  const auto upstreams = defaultUpstreams();
  ASSERT_EQ(upstreams.size(), 4u);
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    // i < 2 marks the first two entries as IPv6 and the rest as IPv4.
    EXPECT_EQ(upstreams[i].isIPv6, i < 2);
    EXPECT_EQ(upstreams[i].port, 1253);
    // Each built-in host must parse as an address on its own, without brackets.
    EXPECT_TRUE(parseSocketAddress(upstreams[i].host, 1253)) << upstreams[i].host;
  }
}

TEST(ProxyCommandLine, ListenAndUpstreamKeepTheirOrderAndFamilies) {
  // Mixes the two option forms; an upstream with no port gets 1253, and a bare IPv6 address
  // without brackets is accepted and also gets 1253.
  const auto parsed = parse({"--listen", "127.0.0.1:5353", "--listen=[::1]:5353", "--upstream",
                             "127.0.0.2", "--upstream", "[::1]:53", "--upstream", "::1"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->listen,
            (std::vector<ListenAddress>{{"127.0.0.1", 5353, false}, {"::1", 5353, true}}));
  EXPECT_EQ(parsed.options->upstreams,
            (std::vector<UpstreamResolver>{
                {"127.0.0.2", false, 1253}, {"::1", true, 53}, {"::1", true, 1253}}));
}

TEST(ProxyCommandLine, TokenRootAndLogLevel) {
  // 4294967295 is the largest 32-bit value, the top of the token's range; "4294967296" is rejected
  // further down.
  const auto withToken = parse({"--token", "4294967295", "--log-level", "debug"});
  ASSERT_TRUE(withToken.options) << withToken.error;
  EXPECT_EQ(withToken.options->token, 4294967295u);
  EXPECT_EQ(withToken.options->logLevel, platform::LogLevel::debug);

  // The root's trailing slash is not doubled when it is joined with the default paths; without a
  // trailing slash, as in the next case, one is added.
  const auto withRoot = parse({"--root", "/tmp/r/"});
  ASSERT_TRUE(withRoot.options);
  EXPECT_EQ(withRoot.options->storePath, "/tmp/r/var/lib/velmora/dnsproxy.plist");
  EXPECT_EQ(withRoot.options->statusPath, "/tmp/r/run/velmora/status");

  // --config wins for the store path only; the status path still follows --root.
  const auto withConfig = parse({"--root", "/tmp/r", "--config", "/etc/p.plist"});
  ASSERT_TRUE(withConfig.options);
  EXPECT_EQ(withConfig.options->storePath, "/etc/p.plist");
  EXPECT_EQ(withConfig.options->statusPath, "/tmp/r/run/velmora/status");

  // --json is accepted only together with --status, as the rejection cases show.
  const auto status = parse({"--status", "--json", "--root", "/tmp/r"});
  ASSERT_TRUE(status.options) << status.error;
  EXPECT_TRUE(status.options->showStatus);
  EXPECT_TRUE(status.options->statusAsJson);
  EXPECT_EQ(status.options->statusPath, "/tmp/r/run/velmora/status");

  const auto help = parse({"--help"});
  ASSERT_TRUE(help.options);
  EXPECT_TRUE(help.options->showHelp);

  const auto version = parse({"--version"});
  ASSERT_TRUE(version.options);
  EXPECT_TRUE(version.options->showVersion);
  EXPECT_FALSE(version.options->showHelp);
}

TEST(ProxyCommandLine, InterceptListensOnBothLoopbacksAtItsPortInsteadOfTheDefault) {
  const std::vector<ListenAddress> loopbacks{{"127.0.0.1", 5399, false}, {"::1", 5399, true}};

  const auto alone = parse({"--intercept", "5399"});
  ASSERT_TRUE(alone.options) << alone.error;
  EXPECT_EQ(alone.options->interceptPort, 5399);
  EXPECT_EQ(alone.options->listen, loopbacks);

  // A listen address given twice would fail to bind as "in use".
  const auto overlapping = parse({"--listen", "[::1]:5399", "--intercept=5399"});
  ASSERT_TRUE(overlapping.options) << overlapping.error;
  // The explicit listener stays first and only the missing IPv4 loopback is appended, so no
  // address appears twice.
  EXPECT_EQ(overlapping.options->listen,
            (std::vector<ListenAddress>{{"::1", 5399, true}, {"127.0.0.1", 5399, false}}));

  EXPECT_FALSE(parse({}).options->interceptPort);
}

TEST(ProxyCommandLine, RejectsBadInputWithAMessage) {
  const struct {
    const char* what;
    std::vector<std::string_view> arguments;
  } cases[] = {
      {"unknown option", {"--frobnicate"}},
      {"missing value", {"--listen"}},
      {"not an address", {"--listen", "localhost:53"}},
      {"port zero", {"--listen", "127.0.0.1:0"}},
      {"port too large", {"--listen", "127.0.0.1:65536"}},
      {"port with junk", {"--listen", "127.0.0.1:53x"}},
      {"empty port", {"--listen", "127.0.0.1:"}},
      {"unclosed bracket", {"--upstream", "[::1:53"}},
      {"IPv4 in brackets", {"--upstream", "[127.0.0.1]:53"}},
      {"bad octet", {"--upstream", "127.0.0.256"}},
      {"token too large", {"--token", "4294967296"}},
      {"negative token", {"--token", "-1"}},
      {"token with text", {"--token", "12ab"}},
      {"token and config", {"--token", "1", "--config", "/tmp/x.plist"}},
      {"bad log level", {"--log-level", "verbose"}},
      {"empty config", {"--config="}},
      {"intercept port zero", {"--intercept", "0"}},
      {"intercept port too large", {"--intercept", "65536"}},
      {"intercept with an address", {"--intercept", "127.0.0.1:5399"}},
      {"intercept without a port", {"--intercept"}},
      {"json without status", {"--json"}},
  };
  // Only the failure and a non-empty message are checked, not the wording of the message.
  for (const auto& testCase : cases) {
    const auto parsed = parse(testCase.arguments);
    EXPECT_FALSE(parsed.options) << testCase.what;
    EXPECT_FALSE(parsed.error.empty()) << testCase.what;
  }
}

} // namespace
} // namespace velmora::proxy
