// The runtime's error model.
//
// Input-dependent failures are values: a `Result<T>` holds either the result
// or one `Error` with a single lower-case message. Broken preconditions
// between components are programming errors: `internal_error` reports them
// and stops the process.
//
//   kelm_runtime::Result<uint32_t> end = kelm_runtime::checked_add(0xFFFFFFF0u, 16u,
//                                                                  "allocation address overflow");
//   if (!end) std::puts(end.error().message.c_str());  // "allocation address overflow"
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/exchange/exchange_error.h"
#include "kelm/export.h"

namespace kelm_runtime {

struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The text of a count or index that does not fit the narrower field storing it.
inline constexpr std::string_view INTEGER_CONVERSION_MESSAGE =
    "out of range integral type conversion attempted";

// An exchange error reaches the caller as an Error carrying its display message.
KELM_EXPORT Error to_error(const kelm_exchange::ExchangeError& error);

// Converts between integer types, failing with INTEGER_CONVERSION_MESSAGE when
// the value does not fit the target.
template <std::integral To, std::integral From>
[[nodiscard]] Result<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return fail(std::string(INTEGER_CONVERSION_MESSAGE));
  return static_cast<To>(value);
}

// a + b, or an Error carrying `message` when the sum does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] Result<T> checked_add(T a, T b, std::string_view message) {
  T sum;
  if (__builtin_add_overflow(a, b, &sum)) return fail(std::string(message));
  return sum;
}

// a * b, or an Error carrying `message` when the product does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] Result<T> checked_mul(T a, T b, std::string_view message) {
  T product;
  if (__builtin_mul_overflow(a, b, &product)) return fail(std::string(message));
  return product;
}

// a + b, stopping at the largest value of T instead of wrapping.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T sum;
  return __builtin_add_overflow(a, b, &sum) ? static_cast<T>(~T{0}) : sum;
}

// Writes "internal error: <text>" to stderr and aborts. For broken
// preconditions between components, never for bad input.
[[noreturn]] KELM_EXPORT void internal_error(std::string_view text);

}  // namespace kelm_runtime
