#pragma once
// Descriptions of malformed request values in the wording the JSON readers of this program
// use: "invalid type: string \"x\", expected u32", "missing field `argv`", ...

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"

namespace corvel::control::json_fault {

// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const shell::Json& value);

inline std::string invalid_type(const shell::Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}
inline std::string invalid_value(const shell::Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}
inline std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// An integer of type T read from a JSON integer (never from a number written with a fraction
// or an exponent); `expected` names T ("u32", "i32", "u8", "u64").
template <class T>
tl::expected<T, std::string> read_integer(const shell::Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return tl::unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return tl::unexpected(invalid_value(value, expected));
      }
      return static_cast<T>(n);
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return tl::unexpected(invalid_value(value, expected));
      }
      return static_cast<T>(n);
    }
  }
  return tl::unexpected(invalid_type(value, expected));
}

}  // namespace corvel::control::json_fault
