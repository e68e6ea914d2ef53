/*
 * Checks, through the entries a CapturingLogSink records, that MainLogger::shared() logs each
 * message verbatim at info level under a fixed subsystem and category, logs nothing when info is
 * off, and returns one instance to concurrent callers.
 */
#include "shared/MainLogger.h"

#include "platform/testing/CapturingLogSink.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace velmora::log {
namespace {

using platform::LogLevel;
using platform::testing::CapturingLogSink;

TEST(MainLogger, WritesTheMessageUnchangedAtInfoUnderTheExtensionSubsystem) {
  CapturingLogSink sink;
  // The empty string and the printf-style specifiers must come back byte for byte, so the logger
  // cannot treat the message as a format string.
  const std::string_view texts[] = {"", "100% done %s %@ %{public}s", "🛡️ DoH blocked → SERVFAIL",
                                    "line\twith\ttabs"};
  for (const std::string_view text : texts) {
    MainLogger::shared().log(text);
  }
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), std::size(texts));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].message, texts[i]);
    EXPECT_EQ(entries[i].level, LogLevel::info);
    EXPECT_EQ(entries[i].subsystem, "com.velmora.agent.VelmoraMacProxy.dnsProxy");
    EXPECT_EQ(entries[i].category, "Velmora");
  }
}

TEST(MainLogger, WritesNothingWhenInfoIsOff) {
  // A sink at the default level leaves info disabled.
  CapturingLogSink sink(LogLevel::defaultLevel);
  EXPECT_FALSE(MainLogger::shared().isInfoEnabled());
  MainLogger::shared().log("LIFECYCLE init DNSProxyProvider");
  EXPECT_TRUE(sink.entries().empty());
}

TEST(MainLogger, ThreadsReachingSharedTogetherGetOneInstance) {
  std::vector<const MainLogger*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so the vector needs no lock.
    threads.emplace_back([&seen, i] { seen[i] = &MainLogger::shared(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const MainLogger* instance : seen) {
    EXPECT_EQ(instance, &MainLogger::shared());
  }
}

} // namespace
} // namespace velmora::log
