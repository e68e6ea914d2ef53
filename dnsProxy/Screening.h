#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::proxy {

// Host names of public DNS-over-HTTPS services, lower case, without a trailing dot.
// Looking one of them up is a DoH client's bootstrap step, answered locally.
inline constexpr std::array<std::string_view, 13> dohBlocklist{
    // Google Public DNS: DoH, its older alternative name, DNS64.
    "dns.google",
    "dns.google.com",
    "dns64.dns.google",
    // Cloudflare: main, alternative in its own zone, malware blocking, family.
    "cloudflare-dns.com",
    "1dot1dot1dot1.cloudflare-dns.com",
    "security.cloudflare-dns.com",
    "family.cloudflare-dns.com",
    // OpenDNS: standard and FamilyShield.
    "doh.opendns.com",
    "doh.familyshield.opendns.com",
    // Quad9: default and two alternative services.
    "dns.quad9.net",
    "dns10.quad9.net",
    "dns11.quad9.net",
    // CleanBrowsing.
    "doh.cleanbrowsing.org",
};

// What screening makes of the first datagram of a batch.
enum class ScreeningVerdict : std::uint8_t {
  invalid,      // shorter than a DNS header: the flow is closed
  dohBootstrap, // asks for a blocklisted DoH host: answered locally with SERVFAIL
  clean,        // forwarded upstream (also when no name could be read)
};

// The name of the first question, read raw from offset 12: labels joined with ".",
// letter case as received, pointers not followed. Absent when the datagram is under 13
// bytes, a label runs past the end, a label is not UTF-8, or no label precedes the end.
[[nodiscard]] std::optional<std::string>
extractDNSQueryName(std::span<const std::uint8_t> datagram);

// True when `name`, lower-cased and stripped of leading and trailing dots, equals a
// blocklist entry or ends with "." followed by one.
[[nodiscard]] bool isDohDomain(std::string_view name) noexcept;

// A copy of the query turned into a SERVFAIL answer: QR and RA set, RD kept, rcode 2,
// answer/authority/additional counts 0, everything else unchanged. Absent under 12 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
makeSERVFAILResponse(std::span<const std::uint8_t> datagram);

// A FORMERR answer to a query that cannot go upstream: the header edited as for SERVFAIL
// with rcode 1 and the question count kept, then the question section as sent. Nothing the
// client put after its questions comes back. When the questions cannot be delimited, the
// header alone with a question count of 0. Absent under 12 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
makeFORMERRResponse(std::span<const std::uint8_t> datagram);

// The screening decision for one datagram; logs "DNS query received" or "DNS query name
// parse failed" as the name extraction went. Allocates nothing for names of usual length.
[[nodiscard]] ScreeningVerdict screenDatagram(std::span<const std::uint8_t> datagram);

} // namespace velmora::proxy
