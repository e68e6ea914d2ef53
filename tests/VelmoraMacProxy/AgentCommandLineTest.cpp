/*
 * Checks parseAgentCommandLine with two tables. The first holds valid argument lists and the root,
 * store path, extension path and log level each must give. The second holds bad lists, and each
 * must give no options and exactly one error text.
 */
#include "VelmoraMacProxy/AgentCommandLine.h"

#include <gtest/gtest.h>
#include <vector>

namespace velmora::host {
namespace {

AgentCommandLine parse(std::vector<std::string_view> arguments) {
  return parseAgentCommandLine(arguments);
}

TEST(AgentCommandLine, DefaultsAndOptions) {
  struct Case {
    const char* what;
    std::vector<std::string_view> arguments;
    std::string root;
    std::string storePath;
    std::string extensionPath;
    platform::LogLevel logLevel;
  };
  using platform::LogLevel;
  // The store defaults to /var/lib/velmora/dnsproxy.plist. --root is prefixed to it with its
  // trailing '/' dropped, so "/tmp/r/" gives root "/tmp/r" and store
  // "/tmp/r/var/lib/velmora/dnsproxy.plist". A root of "/" adds nothing, and --config replaces the
  // store path whole whatever the root.
  const Case cases[] = {
      {"nothing", {}, "", "/var/lib/velmora/dnsproxy.plist", "", LogLevel::defaultLevel},
      {"root moves the default store",
       {"--root", "/tmp/r/"},
       "/tmp/r",
       "/tmp/r/var/lib/velmora/dnsproxy.plist",
       "",
       LogLevel::defaultLevel},
      {"root / is no prefix",
       {"--root=/"},
       "/",
       "/var/lib/velmora/dnsproxy.plist",
       "",
       LogLevel::defaultLevel},
      {"config wins over root",
       {"--root", "/r", "--config", "s.plist"},
       "/r",
       "s.plist",
       "",
       LogLevel::defaultLevel},
      {"extension and level",
       {"--extension=/opt/p", "--log-level", "debug"},
       "",
       "/var/lib/velmora/dnsproxy.plist",
       "/opt/p",
       LogLevel::debug},
  };
  for (const Case& c : cases) {
    const AgentCommandLine line = parse(c.arguments);
    // A failed ASSERT returns from the whole test, so the dereferences below never touch empty
    // options; the parser's error is printed beside the case name.
    ASSERT_TRUE(line.options) << c.what << ": " << line.error;
    EXPECT_EQ(line.options->root, c.root) << c.what;
    EXPECT_EQ(line.options->storePath, c.storePath) << c.what;
    EXPECT_EQ(line.options->extensionPath, c.extensionPath) << c.what;
    EXPECT_EQ(line.options->logLevel, c.logLevel) << c.what;
    EXPECT_FALSE(line.options->showHelp) << c.what;
    EXPECT_FALSE(line.options->showVersion) << c.what;
  }
  // These dereference options without a check, relying on both flags parsing.
  EXPECT_TRUE(parse({"--help"}).options->showHelp);
  EXPECT_TRUE(parse({"--version"}).options->showVersion);
}

TEST(AgentCommandLine, BadArgumentsGiveOneClearMessage) {
  struct Case {
    std::vector<std::string_view> arguments;
    const char* error;
  };
  // Unknown names and stray words share one message. "--config" at the end has no value at all,
  // while "--root=" has a value that is empty, and the two give different errors.
  const Case cases[] = {
      {{"--token", "5"}, "unknown option \"--token\" (see --help)"},
      {{"extra"}, "unknown option \"extra\" (see --help)"},
      {{"--config"}, "--config needs a value (see --help)"},
      {{"--root="}, "--root needs a non-empty value"},
      {{"--log-level", "loud"}, "--log-level: \"loud\" is not one of debug, info, default, error"},
  };
  for (const Case& c : cases) {
    const AgentCommandLine line = parse(c.arguments);
    EXPECT_FALSE(line.options) << c.error;
    EXPECT_EQ(line.error, c.error);
  }
}

} // namespace
} // namespace velmora::host
