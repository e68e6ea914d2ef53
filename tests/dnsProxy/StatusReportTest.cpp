/*
 * Checks the two renderings of a ProxyStatusView: an aligned block for a person and one JSON line,
 * each paired with an exit status. A running view gives exit 0, a first line with the pid, and
 * rows whose values share one column. Not running and unknown give exit 3 and 4 with the reason
 * and none of the view's fields. jsonString's escaping and UTF-8 repair are pinned on their own.
 */
#include "dnsProxy/StatusReport.h"

#include <gtest/gtest.h>

namespace velmora::proxy {
namespace {

ProxyStatusView runningView() {
  // Fields as a status file would hold them, in file order; process_start is shown to appear in
  // neither report.
  return {ProxyProcessState::running,
          {},
          {{"pid", "4321"},
           {"process_start", "99"},
           {"started_at", "2026-12-13T08:00:00Z"},
           {"proxy", "running"},
           {"interception", "on"},
           {"version", "0.1.0"},
           {"resolver", "[::1]:1253"},
           {"queries_received", "12"},
           {"upstream_connections_open", "0"}}};
}

TEST(StatusReport, PersonSeesOneAlignedBlockWithTheStateRowsFirst) {
  // Rows follow a fixed order unrelated to field order, and every label is padded to the longest
  // label's width plus two spaces.
  const auto report = formatStatusForPerson(runningView());
  EXPECT_EQ(report.exitStatus, 0);
  EXPECT_EQ(report.text, "velmora-dnsproxy is running (pid 4321)\n"
                         "  Proxy                      running\n"
                         "  Interception               on\n"
                         "  Resolver                   [::1]:1253\n"
                         "  Started at                 2026-12-13T08:00:00Z\n"
                         "  Version                    0.1.0\n"
                         "  Queries received           12\n"
                         "  Upstream connections open  0\n");
}

TEST(StatusReport, JsonKeepsCountersAsNumbersAndEveryTextQuoted) {
  auto view = runningView();
  // A hostile file may carry a key that would repeat the report's own.
  view.fields.emplace_back("process", "dead");
  view.fields.emplace_back("note", "say \"hi\" \\ 007");
  // The appended process field is dropped in favour of the state's own, while the unfamiliar note
  // field passes through escaped.
  const auto report = formatStatusAsJson(view);
  EXPECT_EQ(report.exitStatus, 0);
  // pid and the two counters are bare JSON numbers; every other value is a quoted string.
  EXPECT_EQ(report.text, "{\"process\":\"running\",\"pid\":4321,"
                         "\"started_at\":\"2026-12-13T08:00:00Z\",\"proxy\":\"running\","
                         "\"interception\":\"on\",\"version\":\"0.1.0\","
                         "\"resolver\":\"[::1]:1253\",\"queries_received\":12,"
                         "\"upstream_connections_open\":0,"
                         "\"note\":\"say \\\"hi\\\" \\\\ 007\"}\n");
}

TEST(StatusReport, NotRunningAndUnknownSayWhyAndExitAsServiceManagersDo) {
  const struct {
    ProxyProcessState state;
    int exitStatus;
    const char* person;
    const char* json;
  } cases[] = {
      {ProxyProcessState::notRunning, 3, "velmora-dnsproxy is not running: why\n",
       "{\"process\":\"not running\",\"reason\":\"why\"}\n"},
      {ProxyProcessState::unknown, 4, "velmora-dnsproxy status unknown: why\n",
       "{\"process\":\"unknown\",\"reason\":\"why\"}\n"},
  };
  for (const auto& testCase : cases) {
    // Fields of a stale file are not shown as if they were current.
    const ProxyStatusView view{testCase.state, "why", runningView().fields};
    // Exit 3 for not running and 4 for unknown follow the status codes of LSB init scripts.
    EXPECT_EQ(formatStatusForPerson(view).text, testCase.person);
    EXPECT_EQ(formatStatusForPerson(view).exitStatus, testCase.exitStatus);
    EXPECT_EQ(formatStatusAsJson(view).text, testCase.json);
    EXPECT_EQ(formatStatusAsJson(view).exitStatus, testCase.exitStatus);
  }
}

TEST(StatusReport, JsonStringsEscapeControlsAndReplaceWhatIsNotUtf8) {
  const struct {
    const char* what;
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline in a path from the command line", "a\nb", "\"a\\u000ab\""},
      {"delete", "\x7f", "\"\\u007f\""},
      {"valid UTF-8 kept", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"lone continuation byte", "a\x80z", "\"a\\ufffdz\""},
      {"sequence cut at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(jsonString(testCase.text), testCase.json) << testCase.what;
  }
}

} // namespace
} // namespace velmora::proxy
