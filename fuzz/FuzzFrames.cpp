// The upstream's byte stream arrives in reads of any size. Checks that reassembly
// delivers the same answers however the stream is cut, that the answers are exactly
// the framed prefix of the stream, and that the accumulator never holds more than the
// unfinished answer. The first input byte seeds the cut points; the rest is the stream.
#include "dnsProxy/FrameAssembler.h"
#include "platform/ByteBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using velmora::platform::ByteBuffer;
using velmora::proxy::FrameAssembler;
using Frames = std::vector<std::vector<std::uint8_t>>;

// Feeds `stream` in reads of the given sizes (the last read takes the rest), as the
// channel handler does: drop consumed bytes, append, step until more is needed.
Frames reassemble(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts) {
  Frames frames;
  ByteBuffer accumulator;
  FrameAssembler assembler;
  std::size_t offset = 0;
  for (std::size_t read = 0; read <= cuts.size(); ++read) {
    const std::size_t length =
        read < cuts.size() ? std::min(cuts[read], stream.size() - offset) : stream.size() - offset;
    accumulator.discardReadBytes();
    accumulator.writeBytes(stream.subspan(offset, length));
    offset += length;
    for (bool more = true; more;) {
      const auto step = assembler.step(accumulator.readableSpan());
      switch (step.status) {
      case FrameAssembler::Status::awaitingPrefix:
      case FrameAssembler::Status::awaitingBody:
        more = false;
        break;
      case FrameAssembler::Status::prefixReceived:
        (void)accumulator.skipBytes(step.consumed);
        break;
      case FrameAssembler::Status::frameComplete:
        frames.emplace_back(step.frame.begin(), step.frame.end());
        (void)accumulator.skipBytes(step.consumed);
        break;
      }
    }
    // Left over: at most a prefix byte, or one unfinished answer.
    if (accumulator.readableBytes() > 0xFFFF) {
      std::abort();
    }
  }
  return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  std::vector<std::size_t> cuts;
  std::uint32_t seed = data[0];
  for (std::size_t covered = 0; covered < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t cut = (seed >> 16) % 9; // reads of 0 to 8 bytes
    cuts.push_back(cut);
    covered += cut;
  }

  const Frames whole = reassemble(stream, {});
  if (reassemble(stream, cuts) != whole) {
    std::abort();
  }
  std::vector<std::uint8_t> framedAgain;
  for (const auto& frame : whole) {
    framedAgain.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    framedAgain.push_back(static_cast<std::uint8_t>(frame.size()));
    framedAgain.insert(framedAgain.end(), frame.begin(), frame.end());
  }
  if (framedAgain.size() > stream.size() ||
      !std::equal(framedAgain.begin(), framedAgain.end(), stream.begin())) {
    std::abort();
  }
  return 0;
}
