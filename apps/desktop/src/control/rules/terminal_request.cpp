// Reading a proposed inspection: a JSON object with "argv", "workingDirectory" and "timeoutMs"
// (other keys ignored), or an array of one to three elements in that order.
#include "control/rules/json_fault.hpp"
#include "control/rules/request_readers.hpp"

namespace corvel::control {
namespace {

using shell::Json;
using Read = tl::expected<TerminalRequest, std::string>;

// Names the expected type when the value is neither an object nor an array.
constexpr std::string_view kExpected = "struct TerminalRequest";

// Stops at the first element that is not a string and describes that element, not the array:
// `["rg",1]` gives "invalid type: integer `1`, expected a string". An empty array passes and
// yields an empty `argv`.
tl::expected<std::vector<std::string>, std::string> read_argv(const Json& value) {
  if (!value.is_array()) return tl::unexpected(json_fault::invalid_type(value, "a sequence"));
  std::vector<std::string> argv;
  argv.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return tl::unexpected(json_fault::invalid_type(element, "a string"));
    argv.push_back(element.get<std::string>());
  }
  return argv;
}

// Null gives an empty optional, the same result as leaving the key out.
tl::expected<std::optional<std::string>, std::string> read_working_directory(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return tl::unexpected(json_fault::invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

// A present value must be a JSON integer from 0 up to the u64 maximum; no shorter limit is applied
// here, and 0 is accepted.
tl::expected<std::optional<std::uint64_t>, std::string> read_timeout(const Json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>{};
  auto ms = json_fault::read_integer<std::uint64_t>(value, "u64");
  if (!ms) return tl::unexpected(ms.error());
  return std::optional<std::uint64_t>(*ms);
}

// The three fields from their values in order; a missing trailing value is absent.
Read read_fields(const Json& argv, const Json* working_directory, const Json* timeout) {
  // Fields are read in a fixed order and the first fault wins. With `{"timeoutMs":"x","argv":5}`
  // the fault is about `argv`, wherever the keys stand in the object.
  TerminalRequest request;
  auto args = read_argv(argv);
  if (!args) return tl::unexpected(args.error());
  request.argv = std::move(*args);
  if (working_directory) {
    auto folder = read_working_directory(*working_directory);
    if (!folder) return tl::unexpected(folder.error());
    request.working_directory = std::move(*folder);
  }
  if (timeout) {
    auto ms = read_timeout(*timeout);
    if (!ms) return tl::unexpected(ms.error());
    request.timeout_ms = *ms;
  }
  return request;
}

// Only `argv` is required. The optional keys are passed on as pointers into `object`, with nullptr
// for a missing key, so they are valid only while `object` lives.
Read visit_map(const Json& object) {
  auto argv = object.find("argv");
  if (argv == object.end()) return tl::unexpected(json_fault::missing_field("argv"));
  auto folder = object.find("workingDirectory");
  auto timeout = object.find("timeoutMs");
  return read_fields(*argv, folder == object.end() ? nullptr : &*folder, timeout == object.end() ? nullptr : &*timeout);
}

Read visit_seq(const Json& array) {
  if (array.empty())
    return tl::unexpected(json_fault::invalid_length(0, "struct TerminalRequest with 1 to 3 elements"));
  // The length is checked before the contents, so an overlong array gets this fault even when its
  // elements are wrong too.
  if (array.size() > 3) return tl::unexpected(json_fault::invalid_length(array.size(), "fewer elements in array"));
  return read_fields(array[0], array.size() > 1 ? &array[1] : nullptr, array.size() > 2 ? &array[2] : nullptr);
}

}  // namespace

// The shape alone picks the reader; both paths meet in `read_fields`, so the object and array
// forms follow the same rules for each field.
tl::expected<TerminalRequest, std::string> read_terminal_request(const shell::Json& value) {
  if (value.is_object()) return visit_map(value);
  if (value.is_array()) return visit_seq(value);
  return tl::unexpected(json_fault::invalid_type(value, kExpected));
}

}  // namespace corvel::control
