/*
 * Turns a JSON value into the short phrase that `invalid_type` and `invalid_value` place between
 * their prefix and the expected type.
 */
#include "control/rules/json_fault.hpp"

namespace corvel::control::json_fault {

std::string describe(const shell::Json& value) {
  using Type = shell::Json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
    case Type::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Type::number_float:
      return "floating point `" + value.dump() + "`";
    case Type::string:
      // Indent -1 keeps the dump on one line, `false` leaves non-ASCII letters unescaped, and
      // `replace` substitutes invalid UTF-8 instead of throwing.
      return "string " + value.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace corvel::control::json_fault
