#include "dnsProxy/Screening.h"

#include "dnsProxy/LogLine.h"
#include "dnsProxy/dns/Types.h"
#include "dnsProxy/dns/Utf8.h"
#include "dnsProxy/dns/Wire.h"

#include <algorithm>
#include <cstddef>

namespace velmora::proxy {
namespace {

using dns::headerSize;

// Full Unicode lower-casing maps exactly one non-ASCII code point to an ASCII letter
// (U+212A KELVIN SIGN to 'k'). With no 'k' in any entry, folding ASCII letters alone
// decides every match the same way, and nothing needs decoding or allocating.
constexpr bool isMatchableEntry(std::string_view entry) {
  if (entry.empty() || entry.front() == '.' || entry.back() == '.') {
    return false;
  }
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    return c != 'k' && !(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) < 0x80;
  });
}
static_assert(std::all_of(dohBlocklist.begin(), dohBlocklist.end(), isMatchableEntry));

constexpr char foldASCII(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFolded(std::string_view text, std::string_view lowerEntry) noexcept {
  return text.size() == lowerEntry.size() &&
         std::equal(text.begin(), text.end(), lowerEntry.begin(),
                    [](char a, char b) { return foldASCII(a) == b; });
}

// Walks the labels of the name at offset 12, handing each to `onLabel`. Returns the
// length of the labels joined with ".", or nothing when there is no readable name.
template <typename OnLabel>
std::optional<std::size_t> scanQueryName(std::span<const std::uint8_t> datagram,
                                         OnLabel&& onLabel) {
  if (datagram.size() <= headerSize) {
    return std::nullopt;
  }
  std::size_t textLength = 0;
  const dns::NameWalk walk =
      dns::walkName(datagram, headerSize, [&](std::span<const std::uint8_t> label) {
        if (!dns::isValidUtf8(label)) {
          return false;
        }
        onLabel(label);
        textLength += (textLength == 0 ? 0 : 1) + label.size();
        return true;
      });
  // A pointer, or the end of the datagram, ends the name: the labels so far are the name.
  const bool labelsWhole =
      walk.ending != dns::NameEnding::overrun && walk.ending != dns::NameEnding::refused;
  if (!labelsWhole || textLength == 0) {
    return std::nullopt;
  }
  return textLength;
}

// Turns a copy of a query's header into an answer's: QR set; opcode, AA and TC cleared; RD
// kept; RA set; Z and AD/CD cleared; `rcode`; no answer, authority or additional records.
void editIntoErrorHeader(std::vector<std::uint8_t>& answer, std::uint8_t rcode) {
  answer[2] = static_cast<std::uint8_t>(0x80 | (answer[2] & 0x01));
  answer[3] = static_cast<std::uint8_t>(0x80 | rcode);
  std::fill(answer.begin() + 6, answer.begin() + headerSize, std::uint8_t{0});
}

// The end of the question section, past each announced question's name (labels of at most
// 63 bytes, possibly ending in a pointer), type and class; absent when it runs off the end.
std::optional<std::size_t> questionSectionEnd(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t maxLabelSize = 63;
  const std::size_t count = dns::readU16At(datagram, 4);
  std::size_t offset = headerSize;
  for (std::size_t question = 0; question < count; ++question) {
    const dns::NameWalk walk =
        dns::walkName(datagram, offset, [](std::span<const std::uint8_t> label) {
          return label.size() <= maxLabelSize;
        });
    if (walk.ending != dns::NameEnding::root && walk.ending != dns::NameEnding::pointer) {
      return std::nullopt;
    }
    // Type and class.
    if (datagram.size() - walk.next < 4) {
      return std::nullopt;
    }
    offset = walk.next + 4;
  }
  return offset;
}

} // namespace

std::optional<std::string> extractDNSQueryName(std::span<const std::uint8_t> datagram) {
  std::string name;
  const auto appendLabel = [&name](std::span<const std::uint8_t> label) {
    if (!name.empty()) {
      name.push_back('.');
    }
    name.append(label.begin(), label.end());
  };
  if (!scanQueryName(datagram, appendLabel)) {
    return std::nullopt;
  }
  return name;
}

bool isDohDomain(std::string_view name) noexcept {
  const auto first = name.find_first_not_of('.');
  if (first == std::string_view::npos) {
    return false;
  }
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  return std::any_of(dohBlocklist.begin(), dohBlocklist.end(), [name](std::string_view entry) {
    if (name.size() == entry.size()) {
      return equalsFolded(name, entry);
    }
    // Below the entry: a label boundary right before its text.
    return name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
           equalsFolded(name.substr(name.size() - entry.size()), entry);
  });
}

std::optional<std::vector<std::uint8_t>>
makeSERVFAILResponse(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < headerSize) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> answer(datagram.begin(), datagram.end());
  editIntoErrorHeader(answer, dns::rcode::serverFailure);
  return answer;
}

std::optional<std::vector<std::uint8_t>>
makeFORMERRResponse(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < headerSize) {
    return std::nullopt;
  }
  const auto questionsEnd = questionSectionEnd(datagram);
  std::vector<std::uint8_t> answer(
      datagram.begin(),
      datagram.begin() + static_cast<std::ptrdiff_t>(questionsEnd.value_or(headerSize)));
  editIntoErrorHeader(answer, dns::rcode::formatError);
  if (!questionsEnd) {
    dns::writeU16At(answer, 4, 0);
  }
  return answer;
}

ScreeningVerdict screenDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < headerSize) {
    return ScreeningVerdict::invalid;
  }
  const auto textLength = scanQueryName(datagram, [](std::span<const std::uint8_t>) {});
  if (!textLength) {
    logLine("DNS query name parse failed");
    return ScreeningVerdict::clean;
  }
  logLine("DNS query received");

  // Usual names are joined on the stack; only an unusually long one goes to the heap.
  std::array<char, 256> text;
  if (*textLength > text.size()) {
    const auto name = extractDNSQueryName(datagram);
    return name && isDohDomain(*name) ? ScreeningVerdict::dohBootstrap : ScreeningVerdict::clean;
  }
  std::size_t used = 0;
  (void)scanQueryName(datagram, [&](std::span<const std::uint8_t> label) {
    if (used != 0) {
      text[used++] = '.';
    }
    std::copy(label.begin(), label.end(), text.begin() + static_cast<std::ptrdiff_t>(used));
    used += label.size();
  });
  return isDohDomain({text.data(), used}) ? ScreeningVerdict::dohBootstrap
                                          : ScreeningVerdict::clean;
}

} // namespace velmora::proxy
