#include "dnsProxy/Screening.h"

#include "dnsProxy/LogLine.h"

#include <algorithm>
#include <cstddef>

namespace velmora::proxy {
namespace {

constexpr std::size_t headerSize = 12;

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

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (extra > bytes.size() - i - 1) {
      return false;
    }
    // Only the first continuation byte has a narrowed range.
    if (bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k <= extra; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

// Walks the labels of the name at offset 12, handing each to `onLabel`. Returns the
// length of the labels joined with ".", or nothing when there is no readable name.
template <typename OnLabel>
std::optional<std::size_t> scanQueryName(std::span<const std::uint8_t> datagram,
                                         OnLabel&& onLabel) {
  if (datagram.size() <= headerSize) {
    return std::nullopt;
  }
  std::size_t offset = headerSize;
  std::size_t textLength = 0;
  while (offset < datagram.size()) {
    const std::size_t length = datagram[offset];
    // End of name, or a compression pointer: the labels so far are the name.
    if (length == 0 || length >= 0xC0) {
      break;
    }
    if (length > datagram.size() - offset - 1) {
      return std::nullopt;
    }
    const auto label = datagram.subspan(offset + 1, length);
    if (!isValidUTF8(label)) {
      return std::nullopt;
    }
    onLabel(label);
    textLength += (textLength == 0 ? 0 : 1) + length;
    offset += 1 + length;
  }
  if (textLength == 0) {
    return std::nullopt;
  }
  return textLength;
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
  // QR set; opcode, AA and TC cleared; RD kept from the query.
  answer[2] = static_cast<std::uint8_t>(0x80 | (datagram[2] & 0x01));
  // RA set, Z and AD/CD cleared, rcode 2 (server failure).
  answer[3] = 0x82;
  std::fill(answer.begin() + 6, answer.begin() + headerSize, std::uint8_t{0});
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
