#include "shell/args.hpp"

#include <cmath>
#include <sstream>

namespace corvel::shell {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::ostringstream out;
      out << "floating point `" << value.dump() << "`";
      return out.str();
    }
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

tl::expected<const Json*, std::string> take_present(const Invocation& call, std::string_view command,
                                                    std::string_view key) {
  const auto* object = std::get_if<Json>(&call.payload());
  if (object == nullptr) {
    std::string reason = "command " + std::string(command) + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload";
    return tl::unexpected(invalid_args(key, command, reason));
  }
  if (object->is_object()) {
    auto it = object->find(key);
    if (it != object->end()) return &*it;
  }
  std::string reason = "command " + std::string(command) + " missing required key " + std::string(key);
  return tl::unexpected(invalid_args(key, command, reason));
}

tl::expected<std::string, std::string> take_string(const Invocation& call, std::string_view command,
                                                   std::string_view key) {
  auto value = take_present(call, command, key);
  if (!value) return tl::unexpected(value.error());
  if (!(*value)->is_string()) {
    return tl::unexpected(
        invalid_args(key, command, "invalid type: " + describe_json_value(**value) + ", expected a string"));
  }
  return (*value)->get<std::string>();
}

tl::expected<std::optional<std::uint64_t>, std::string> take_optional_u64(const Invocation& call,
                                                                          std::string_view command,
                                                                          std::string_view key) {
  const auto* object = std::get_if<Json>(&call.payload());
  if (object != nullptr && (!object->is_object() || !object->contains(key))) {
    return std::optional<std::uint64_t>{};
  }
  auto value = take_present(call, command, key);
  if (!value) return tl::unexpected(value.error());
  const Json& v = **value;
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>{v.get<std::uint64_t>()};
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v.get<std::int64_t>())};
  }
  if (v.is_number_integer()) {
    return tl::unexpected(invalid_args(key, command, "invalid value: " + describe_json_value(v) + ", expected u64"));
  }
  return tl::unexpected(invalid_args(key, command, "invalid type: " + describe_json_value(v) + ", expected u64"));
}

tl::expected<Json, std::string> take_any(const Invocation& call, std::string_view command, std::string_view key) {
  auto value = take_present(call, command, key);
  if (!value) return tl::unexpected(value.error());
  return **value;
}

}  // namespace corvel::shell
