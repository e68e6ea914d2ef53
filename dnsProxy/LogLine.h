#pragma once

#include "shared/MainLogger.h"

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::proxy {

namespace detail {

inline void appendPiece(std::string& line, std::string_view piece) {
  line.append(piece);
}

inline void appendPiece(std::string& line, std::integral auto number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  line.append(digits, end);
}

inline std::size_t pieceSize(std::string_view piece) noexcept {
  return piece.size();
}
inline std::size_t pieceSize(std::integral auto) noexcept {
  return 20;
}

template <typename... Pieces> std::string composeLine(const Pieces&... pieces) {
  std::string line;
  line.reserve((std::size_t{0} + ... + pieceSize(pieces)));
  (appendPiece(line, pieces), ...);
  return line;
}

} // namespace detail

// Joins `pieces` (texts and integers in decimal) into one line and logs it through
// MainLogger. Nothing is composed while info logging is off, so per-query lines cost a
// single check then.
template <typename... Pieces> void logLine(const Pieces&... pieces) {
  const auto& logger = log::MainLogger::shared();
  if (!logger.isInfoEnabled()) {
    return;
  }
  if constexpr (sizeof...(Pieces) == 1 &&
                (std::is_convertible_v<Pieces, std::string_view> && ...)) {
    logger.log(std::string_view(pieces...)); // a fixed line needs no composing
    return;
  }
  logger.log(detail::composeLine(pieces...));
}

// As logLine, at the debug level: lines about the proxy's own housekeeping.
template <typename... Pieces> void logDebugLine(const Pieces&... pieces) {
  const auto& logger = log::MainLogger::shared();
  if (logger.isDebugEnabled()) {
    logger.debug(detail::composeLine(pieces...));
  }
}

} // namespace velmora::proxy
