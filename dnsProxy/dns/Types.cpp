/*
 * Turns DecodeError cases and record type numbers into fixed text for logs and diagnostics,
 * returning views of string literals that stay valid for the whole program.
 */
#include "dnsProxy/dns/Types.h"

namespace velmora::dns {

std::string_view toString(DecodeError error) noexcept {
  switch (error) {
  case DecodeError::invalidMessageSize:
    return "invalidMessageSize";
  case DecodeError::invalidLabelSize:
    return "invalidLabelSize";
  case DecodeError::invalidLabelOffset:
    return "invalidLabelOffset";
  case DecodeError::unicodeDecodingError:
    return "unicodeDecodingError";
  case DecodeError::invalidIntegerSize:
    return "invalidIntegerSize";
  case DecodeError::invalidIPAddress:
    return "invalidIPAddress";
  case DecodeError::invalidDataSize:
    return "invalidDataSize";
  }
  // Reached only for a value that is none of the enumerators, for example a byte cast to
  // DecodeError.
  return "unknownDecodeError";
}

std::string_view debugDescription(std::uint16_t value) noexcept {
  switch (value) {
  case recordType::host:
    return "A";
  case recordType::nameServer:
    return "NS";
  case recordType::alias:
    return "CNAME";
  case recordType::startOfAuthority:
    return "SOA";
  case recordType::pointer:
    return "PTR";
  case recordType::mailExchange:
    return "MX";
  case recordType::text:
    return "TXT";
  case recordType::host6:
    return "AAAA";
  case recordType::service:
    return "SRV";
  case recordType::incrementalZoneTransfer:
    return "IXFR";
  case recordType::standardZoneTransfer:
    return "AXFR";
  case recordType::all:
    return "*";
  // Any number not among the recordType constants, and classes such as 3 or 254, land here.
  default:
    return "Unknown";
  }
}

} // namespace velmora::dns
