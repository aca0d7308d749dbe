#include "mcp/config.hpp"

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/text.hpp"
#include "mcp/texts.hpp"
#include "os/input_file.hpp"
#include "os/utf8.hpp"

namespace corvel::mcp {

tl::expected<std::filesystem::path, std::string> config_dir(const os::EnvSnapshot& environment) {
  auto base = os::roaming_app_data_dir(environment);
  if (!base) return tl::unexpected(std::string(texts::kUnknownPath));
  std::filesystem::path folder = std::filesystem::path(*base) / kAppIdentifier;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return tl::unexpected(error.message());
  // create_directories reports no error when the last component exists as something else.
  if (!std::filesystem::is_directory(folder, error)) {
    return tl::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  }
  return folder;
}

std::filesystem::path config_file(const std::filesystem::path& folder) { return folder / kConfigFileName; }

namespace {

// Reads the two records straight from the parser's events and keeps nothing but what they hold:
// a value that is skipped (an unknown key's) is read and dropped, so memory follows what the file
// configures, not how long it is. It sees what the library's own object type would hide: members
// in file order, repeated keys included. Any type error stops the parse, and the file is invalid.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Config config;

  bool null() override { return scalar(Scalar::other); }
  bool boolean(bool) override { return scalar(Scalar::other); }
  bool number_integer(number_integer_t) override { return scalar(Scalar::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::other); }
  bool string(string_t& value) override {
    string_ = &value;
    return scalar(Scalar::string);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(/*object=*/true); }
  bool key(string_t& value) override;
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(/*object=*/false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // What the next value is, given where it stands.
  enum class Role { config, server_map, server, command, string_list, string_map, text, skip, invalid };
  enum class Scalar { string, other };
  // One open array or object.
  enum class Kind { top_object, top_array, server_map, server_object, server_array, string_list, string_map, skip };
  struct Frame {
    Kind kind;
    Role next{Role::invalid};  // the role of the member whose key came last (objects)
    std::size_t items{0};      // values started so far (arrays)
  };

  Role role_of_next_value();
  bool scalar(Scalar type);
  bool open(bool object);
  bool close();

  std::vector<Frame> stack_;
  bool has_servers_{false};
  bool has_command_{false}, has_args_{false}, has_env_{false};
  std::string server_name_;  // of the entry being read
  std::string env_name_;     // of the "env" pair being read
  ServerConfig server_;
  string_t* string_{nullptr};
};

bool ConfigReader::key(string_t& value) {
  Frame& frame = stack_.back();
  switch (frame.kind) {
    case Kind::top_object:
      if (value != "mcpServers") {
        frame.next = Role::skip;
      } else if (has_servers_) {
        return false;
      } else {
        has_servers_ = true;
        frame.next = Role::server_map;
      }
      return true;
    case Kind::server_map:
      server_name_ = std::move(value);
      frame.next = Role::server;
      return true;
    case Kind::server_object: {
      bool* seen = value == "command" ? &has_command_
                   : value == "args"  ? &has_args_
                   : value == "env"   ? &has_env_
                                      : nullptr;
      if (seen == nullptr) {
        frame.next = Role::skip;
        return true;
      }
      if (*seen) return false;
      *seen = true;
      frame.next = seen == &has_command_ ? Role::command : seen == &has_args_ ? Role::string_list : Role::string_map;
      return true;
    }
    case Kind::string_map:
      env_name_ = std::move(value);
      frame.next = Role::text;
      return true;
    case Kind::skip:
      return true;
    case Kind::top_array:
    case Kind::server_array:
    case Kind::string_list:
      break;
  }
  return false;
}

ConfigReader::Role ConfigReader::role_of_next_value() {
  if (stack_.empty()) return Role::config;
  Frame& frame = stack_.back();
  const std::size_t index = frame.items++;
  switch (frame.kind) {
    case Kind::top_array:
      return index == 0 ? Role::server_map : Role::invalid;
    case Kind::server_array:
      // command, args, env in this order; args and env may be left out from the end.
      return index == 0   ? Role::command
             : index == 1 ? Role::string_list
             : index == 2 ? Role::string_map
                          : Role::invalid;
    case Kind::string_list:
      return Role::text;
    case Kind::skip:
      return Role::skip;
    case Kind::top_object:
    case Kind::server_map:
    case Kind::server_object:
    case Kind::string_map:
      return std::exchange(frame.next, Role::invalid);
  }
  return Role::invalid;
}

bool ConfigReader::scalar(Scalar type) {
  const Role role = role_of_next_value();
  if (role == Role::skip) return true;
  if (type != Scalar::string) return false;
  if (role == Role::command) {
    server_.command = std::move(*string_);
    return true;
  }
  if (role != Role::text) return false;
  if (stack_.back().kind == Kind::string_list) {
    server_.args.push_back(std::move(*string_));
  } else {
    server_.env.insert_or_assign(std::move(env_name_), std::move(*string_));
  }
  return true;
}

bool ConfigReader::open(bool object) {
  if (static_cast<int>(stack_.size()) >= kConfigDepthLimit) return false;
  const Role role = role_of_next_value();
  Kind kind = Kind::skip;
  switch (role) {
    case Role::config:
      kind = object ? Kind::top_object : Kind::top_array;
      break;
    case Role::server_map:
      if (!object) return false;
      kind = Kind::server_map;
      break;
    case Role::server:
      server_ = ServerConfig{};
      has_command_ = has_args_ = has_env_ = false;
      kind = object ? Kind::server_object : Kind::server_array;
      break;
    case Role::string_list:
      if (object) return false;
      kind = Kind::string_list;
      break;
    case Role::string_map:
      if (!object) return false;
      kind = Kind::string_map;
      break;
    case Role::skip:
      kind = Kind::skip;
      break;
    case Role::command:
    case Role::text:
    case Role::invalid:
      return false;
  }
  stack_.push_back(Frame{kind});
  return true;
}

bool ConfigReader::close() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  if (frame.kind == Kind::server_object && !has_command_) return false;
  if (frame.kind == Kind::server_array && frame.items == 0) return false;
  if (frame.kind == Kind::server_object || frame.kind == Kind::server_array) {
    config.mcp_servers.insert_or_assign(std::move(server_name_), std::move(server_));
    server_ = ServerConfig{};
  }
  return true;
}

// Runs the reader over one input of the library's; nothing when the text is not a valid mcp.json.
template <class Input>
std::optional<Config> read_config(Input&& input) {
  ConfigReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  return std::move(reader.config);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
  if (!os::is_valid_utf8(text)) return std::nullopt;
  // The JSON library would skip a byte-order mark; in mcp.json it is not valid JSON.
  if (text.substr(0, 3) == kByteOrderMark) return std::nullopt;
  return read_config(text);
}

tl::expected<Config, std::string> load_config(const std::filesystem::path& folder) {
  // The file is parsed as it is read. The library's reader keeps the characters of the token it
  // reads, and the white space before a token with it, so what it holds is bounded by the file's
  // length: a file longer than the limit is refused before anything of it is read. Its bytes
  // need no check of their own: the reader takes nothing outside strings but ASCII, checks the
  // UTF-8 of every string, and accepts only white space after the value, so a text it accepts is
  // valid UTF-8.
  const std::filesystem::path path = config_file(folder);
  try {
    os::InputFile file(path);
    if (!file) return Config{};
    if (file.size() > kConfigSizeLimit) {
      return tl::unexpected(fill(texts::kConfigTooLarge, {os::decode_utf8_lossy(path.native())}));
    }
    char head[3] = {};
    file.read(head, sizeof head);
    if (file.gcount() == 3 && std::string_view(head, 3) == kByteOrderMark) return Config{};
    file.clear();
    file.seekg(0);
    if (!file) return Config{};
    auto config = read_config(file);
    if (file.bad()) return Config{};
    return config.value_or(Config{});
  } catch (...) {
    // The stream library reports some read errors (a folder in the file's place) by throwing.
    return Config{};
  }
}

}  // namespace corvel::mcp
