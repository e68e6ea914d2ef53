// Screening reads the first datagram of every client batch, so it sees any bytes a local
// program sends. Checks that the verdict, the extracted name and the SERVFAIL answer
// agree with one another, that the SERVFAIL answer keeps the query's shape, and that the
// FORMERR answer is the query's header and question section and nothing more.
#include "dnsProxy/Screening.h"
#include "fuzz/QuietLog.h"

#include <algorithm>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::silenceLogs();
  using namespace velmora::proxy;
  const std::span<const std::uint8_t> datagram(data, size);

  const ScreeningVerdict verdict = screenDatagram(datagram);
  if ((verdict == ScreeningVerdict::invalid) != (size < 12)) {
    std::abort();
  }
  const auto name = extractDNSQueryName(datagram);
  if (name && name->empty()) {
    std::abort();
  }
  const bool doh = name && isDohDomain(*name);
  if (doh != (verdict == ScreeningVerdict::dohBootstrap)) {
    std::abort();
  }

  const auto answer = makeSERVFAILResponse(datagram);
  if (answer.has_value() != (size >= 12)) {
    std::abort();
  }
  if (answer) {
    const auto& a = *answer;
    const bool shapeKept =
        a.size() == size && a[0] == data[0] && a[1] == data[1] &&
        a[2] == (0x80 | (data[2] & 0x01)) && a[3] == 0x82 && a[4] == data[4] && a[5] == data[5] &&
        std::all_of(a.begin() + 6, a.begin() + 12, [](auto b) { return b == 0; }) &&
        std::equal(a.begin() + 12, a.end(), data + 12);
    if (!shapeKept) {
      std::abort();
    }
  }
  const auto formErr = makeFORMERRResponse(datagram);
  if (formErr.has_value() != (size >= 12)) {
    std::abort();
  }
  if (formErr) {
    const auto& a = *formErr;
    const bool questionsKept = a[4] == data[4] && a[5] == data[5];
    const bool headerOnly = a.size() == 12 && a[4] == 0 && a[5] == 0;
    const bool shapeKept =
        a.size() >= 12 && a.size() <= size && (questionsKept || headerOnly) && a[0] == data[0] &&
        a[1] == data[1] && a[2] == (0x80 | (data[2] & 0x01)) && a[3] == 0x81 &&
        std::all_of(a.begin() + 6, a.begin() + 12, [](auto b) { return b == 0; }) &&
        std::equal(a.begin() + 12, a.end(), data + 12);
    if (!shapeKept) {
      std::abort();
    }
  }
  return 0;
}
