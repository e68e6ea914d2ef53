// The codec's hot step in the proxy: decode a client query, replace its additional section
// with the token record, encode it again. Also the two halves alone, and a typical answer.
#include "dnsProxy/dns/Message.h"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora::dns;

// An A query for www.example.com as dig sends it: RD and AD set, EDNS with payload 1232 and
// an 8-byte client cookie.
const Bytes digQuery = {0xAB, 0xCD, 0x01, 0x20,                         // id, flags: RD AD
                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, // QD 1, AR 1
                        0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',
                        'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01, // A IN
                        0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, // OPT, payload 1232
                        0x00, 0x0C, 0x00, 0x0A, 0x00, 0x08, // RDLENGTH 12: COOKIE, 8 bytes
                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// An answer to it: a CNAME, two addresses, names compressed.
const Bytes typicalAnswer = {
    0xAB, 0xCD, 0x81, 0x80,                         // response, RD RA
    0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, // QD 1, AN 3
    0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',
    'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01, // A IN
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, // CNAME IN 3600
    0x00, 0x06, 0x03, 'w',  'e',  'b',  0xC0, 0x10,             // web.example.com.
    0xC0, 0x2D, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, // A IN 60
    0x00, 0x04, 192,  0,    2,    1,                            //
    0xC0, 0x2D, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, // A IN 60
    0x00, 0x04, 192,  0,    2,    2};

const Record tokenRecord{"<Root>", 65517, recordClass::internet,
                         false,    0,     {0x00, 0x01, 0xE2, 0x40}};

void tagQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto message = deserialize(digQuery);
    message->additional.assign(1, tokenRecord);
    auto tagged = serialize(*message);
    benchmark::DoNotOptimize(tagged);
  }
}
BENCHMARK(tagQuery);

void decodeQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto message = deserialize(digQuery);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(decodeQuery);

void encodeTaggedQuery(benchmark::State& state) {
  auto message = deserialize(digQuery);
  message->additional.assign(1, tokenRecord);
  for (auto _ : state) {
    auto tagged = serialize(*message);
    benchmark::DoNotOptimize(tagged);
  }
}
BENCHMARK(encodeTaggedQuery);

void decodeAndEncodeAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto message = deserialize(typicalAnswer);
    auto encoded = serialize(*message);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(decodeAndEncodeAnswer);

} // namespace
