#include "mcp/config.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/text.hpp"
#include "os/input_file.hpp"
#include "os/utf8.hpp"
#include "mcp/texts.hpp"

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

// The file as a tree that keeps what the library's own object type would hide: members in file
// order, repeated keys included.
struct Member;
struct Node {
  enum class Kind { null, boolean, number, string, array, object } kind{Kind::null};
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;

  bool null() override { return leaf(Node::Kind::null); }
  bool boolean(bool) override { return leaf(Node::Kind::boolean); }
  bool number_integer(number_integer_t) override { return leaf(Node::Kind::number); }
  bool number_unsigned(number_unsigned_t) override { return leaf(Node::Kind::number); }
  bool number_float(number_float_t, const string_t&) override { return leaf(Node::Kind::number); }
  bool string(string_t& value) override {
    Node node;
    node.kind = Node::Kind::string;
    node.text = std::move(value);
    return place(std::move(node)) != nullptr;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::object); }
  bool key(string_t& value) override {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool leaf(Node::Kind kind) {
    Node node;
    node.kind = kind;
    return place(std::move(node)) != nullptr;
  }
  Node* place(Node node) {
    if (stack_.empty()) {
      root = std::move(node);
      return &root;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::array) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(node)});
    return &parent.members.back().value;
  }
  bool open(Node::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kConfigDepthLimit) return false;
    Node node;
    node.kind = kind;
    Node* placed = place(std::move(node));
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Node*> stack_;
  std::string pending_key_;
};

bool read_string_list(const Node& node, std::vector<std::string>& out) {
  if (node.kind != Node::Kind::array) return false;
  out.clear();
  for (const Node& item : node.items) {
    if (item.kind != Node::Kind::string) return false;
    out.push_back(item.text);
  }
  return true;
}

bool read_string_map(const Node& node, std::unordered_map<std::string, std::string>& out) {
  if (node.kind != Node::Kind::object) return false;
  out.clear();
  for (const auto& [name, value] : node.members) {
    if (value.kind != Node::Kind::string) return false;
    out.insert_or_assign(name, value.text);
  }
  return true;
}

std::optional<ServerConfig> read_server(const Node& node) {
  ServerConfig server;
  if (node.kind == Node::Kind::array) {
    // command, args, env in this order; args and env may be left out from the end.
    if (node.items.empty() || node.items.size() > 3) return std::nullopt;
    if (node.items[0].kind != Node::Kind::string) return std::nullopt;
    server.command = node.items[0].text;
    if (node.items.size() > 1 && !read_string_list(node.items[1], server.args)) return std::nullopt;
    if (node.items.size() > 2 && !read_string_map(node.items[2], server.env)) return std::nullopt;
    return server;
  }
  if (node.kind != Node::Kind::object) return std::nullopt;
  bool has_command = false, has_args = false, has_env = false;
  for (const auto& [key, value] : node.members) {
    if (key == "command") {
      if (has_command || value.kind != Node::Kind::string) return std::nullopt;
      has_command = true;
      server.command = value.text;
    } else if (key == "args") {
      if (has_args || !read_string_list(value, server.args)) return std::nullopt;
      has_args = true;
    } else if (key == "env") {
      if (has_env || !read_string_map(value, server.env)) return std::nullopt;
      has_env = true;
    }
  }
  if (!has_command) return std::nullopt;
  return server;
}

bool read_servers(const Node& node, Config& config) {
  if (node.kind != Node::Kind::object) return false;
  for (const auto& [name, value] : node.members) {
    auto server = read_server(value);
    if (!server) return false;
    config.mcp_servers.insert_or_assign(name, std::move(*server));
  }
  return true;
}

std::optional<Config> read_config(const Node& node) {
  Config config;
  if (node.kind == Node::Kind::array) {
    if (node.items.size() > 1) return std::nullopt;
    if (node.items.size() == 1 && !read_servers(node.items[0], config)) return std::nullopt;
    return config;
  }
  if (node.kind != Node::Kind::object) return std::nullopt;
  bool has_servers = false;
  for (const auto& [key, value] : node.members) {
    if (key != "mcpServers") continue;
    if (has_servers || !read_servers(value, config)) return std::nullopt;
    has_servers = true;
  }
  return config;
}

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
  if (!os::is_valid_utf8(text)) return std::nullopt;
  // The JSON library would skip a byte-order mark; in mcp.json it is not valid JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  return read_config(builder.root);
}

Config load_config(const std::filesystem::path& folder) {
  std::string text;
  try {
    os::InputFile file(config_file(folder));
    if (!file) return {};
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return {};
  } catch (...) {
    // The stream library reports some read errors (a folder in the file's place) by throwing.
    return {};
  }
  return parse_config(text).value_or(Config{});
}

}  // namespace corvel::mcp
