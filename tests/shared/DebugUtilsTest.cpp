/*
 * Tests lastPathComponent and the three print functions. Each print call yields three captured
 * entries: an isNSLog entry and a default-level entry, both with a fixed prefix, and one in the
 * General category at the function's own level. Trace: "Flow", "opened", "/src/proxy/Flow",
 * "attach" and 42 give "✅ Flow: opened ✅ [Flow:attach:42]"; the bracket holds the path's last
 * component.
 */
#include "shared/DebugUtils.h"

#include "platform/testing/CapturingLogSink.h"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

using platform::LogLevel;
using platform::testing::CapturingLogSink;

TEST(LastPathComponent, TakesTheTextAfterTheLastSlash) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  } const cases[] = {
      {"/src/proxy/Flow", "Flow"},
      {"Flow.swift", "Flow.swift"},
      {"/src/proxy/", "proxy"},
      {"/", "/"},
      {"", ""},
      {"a//b", "b"},
      {"relative/dir/File.cpp", "File.cpp"},
  };
  // A trailing slash is skipped, so "/src/proxy/" gives "proxy", while "/" and "" come back
  // unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(lastPathComponent(c.path), c.expected) << "path: " << c.path;
  }
}

TEST(PrintFunctions, WriteTheSameLineToAllThreeDestinations) {
  struct Case {
    const char* what;
    // All three print functions share this signature, so the table can call them through one
    // pointer.
    void (*print)(std::string_view, std::string_view, std::string_view, std::string_view, int);
    std::string_view line;
    std::string_view prefix; // of the NSLog and default-log entries
    LogLevel generalLevel;
  } const cases[] = {
      {"debug", printDebug, "✅ Flow: opened ✅ [Flow:attach:42]", "MyDebug - ", LogLevel::debug},
      {"error", printError, "🆘 Flow: opened 🆘 [Flow:attach:42]", "MyError - ", LogLevel::error},
      {"show", printShow, "⚠️ Flow: opened ⚠️ [Flow:attach:42]", "Show item - ",
       LogLevel::defaultLevel},
  };
  for (const Case& c : cases) {
    // A new sink per case keeps earlier cases' entries out of the count.
    CapturingLogSink sink;
    c.print("Flow", "opened", "/src/proxy/Flow", "attach", 42);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 3U) << c.what;
    EXPECT_TRUE(entries[0].isNSLog) << c.what;
    EXPECT_EQ(entries[0].message, std::string(c.prefix) + std::string(c.line)) << c.what;
    EXPECT_FALSE(entries[1].isNSLog) << c.what;
    EXPECT_EQ(entries[1].level, LogLevel::defaultLevel) << c.what;
    EXPECT_EQ(entries[1].message, std::string(c.prefix) + std::string(c.line)) << c.what;
    EXPECT_EQ(entries[2].subsystem, "com.velmora.agent.VelmoraMacProxy") << c.what;
    EXPECT_EQ(entries[2].category, "General") << c.what;
    EXPECT_EQ(entries[2].level, c.generalLevel) << c.what;
    EXPECT_EQ(entries[2].message, c.line) << c.what;
  }
}

TEST(PrintFunctions, KeepSeparatorsOfEmptyTextsAndPercentSignsLiterally) {
  CapturingLogSink sink;
  // Empty first and fourth arguments still leave ": " and "::", -1 is printed as is, and "%" and
  // "%@" are copied unchanged.
  printShow("", "50% %@", "File", "", -1);
  EXPECT_EQ(sink.entries().at(2).message, "⚠️ : 50% %@ ⚠️ [File::-1]");
}

TEST(PrintFunctions, SkipTheGeneralEntryWhenItsLevelIsOff) {
  // With the sink at defaultLevel, printDebug's debug-level General entry is not recorded; the
  // other two still are.
  CapturingLogSink sink(LogLevel::defaultLevel);
  printDebug("a", "b", "f", "g", 1);
  EXPECT_EQ(sink.entries().size(), 2U);
}

} // namespace
} // namespace velmora::log
