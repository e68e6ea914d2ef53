#pragma once

#include "dnsProxy/dns/Types.h"

#include <utility>
#include <variant>

namespace velmora::dns {

// A value or the DecodeError that prevented it; the codec's only way of failing
// (nothing in the codec throws). Use: `auto ttl = reader.readU32(); if (!ttl) return ttl.error();`
template <typename T> class [[nodiscard]] Result {
public:
  Result(T value)
      : state_(std::move(value)) {}            // NOLINT(google-explicit-constructor): early returns
  Result(DecodeError error) : state_(error) {} // NOLINT(google-explicit-constructor): early returns

  [[nodiscard]] bool ok() const noexcept { return std::holds_alternative<T>(state_); }
  explicit operator bool() const noexcept { return ok(); }

  // Only after ok(); std::get reports misuse instead of reading garbage.
  [[nodiscard]] T& value() & { return std::get<T>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<T>(state_); }
  [[nodiscard]] T&& value() && { return std::get<T>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only after !ok().
  [[nodiscard]] DecodeError error() const { return std::get<DecodeError>(state_); }

private:
  std::variant<T, DecodeError> state_;
};

// Success without a value, or the DecodeError that stopped the step.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(DecodeError error) : error_(error), failed_(true) {} // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] DecodeError error() const noexcept { return error_; }

private:
  DecodeError error_{};
  bool failed_ = false;
};

} // namespace velmora::dns
