// mcp.json: the load rule over every shape a JSON reader can get wrong, and the folder.
#include "mcp/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>

#include "mcp/testing/fixture.hpp"

namespace corvel::mcp {
namespace {

using testing::Json;

// The configuration as a JSON value, so a case can state what it expects in one literal.
Json describe(const Config& config) {
  // Starting from Json::object() matters: a default Json is null, so a configuration with no
  // servers would otherwise describe itself as null and fail to equal the "{}" that the cases
  // expect.
  Json servers = Json::object();
  for (const auto& [name, server] : config.mcp_servers) {
    // Made explicitly for the same reason: a server without variables shows up as "env":{}, which
    // the cases for entries with only a command spell out.
    Json env = Json::object();
    for (const auto& [key, value] : server.env) env[key] = value;
    servers[name] = Json{{"command", server.command}, {"args", server.args}, {"env", env}};
  }
  return servers;
}

// One input text with the outcome of both readers. A nullptr in expected means that parse_config
// must fail, while load_config must still succeed with no servers. The text is a std::string
// because the nesting cases are put together at run time.
struct ParseCase {
  const char* name;
  std::string text;
  const char* expected;  // the servers as JSON, or nullptr for an invalid file
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures, where it would otherwise fall back to dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Balanced empty arrays: a depth of 2 gives [[]]. The depth counts only these arrays, so an object
// wrapped around them adds one more level.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit cases count the enclosing object: 127 arrays inside {"x":...} make 128 levels and are
// read, while 128 arrays make 129 and are refused. They sit under an unknown key, so skipped
// values are held to the same depth, UTF-8 and number range rules as the ones that are kept.
// Repeated fixed keys such as "command" invalidate the file, whereas a repeated server name or
// variable name replaces the earlier value.
const ParseCase kParseCases[] = {
    {"empty_object", "{}", "{}"},
    {"empty_server_map", R"({"mcpServers":{}})", "{}"},
    {"empty_file", "", nullptr},
    {"only_white_space", " \t\r\n", nullptr},
    {"byte_order_mark", "\xEF\xBB\xBF{}", nullptr},
    {"full_entry", R"({"mcpServers":{"files":{"command":"srv","args":["-a","b"],"env":{"K":"V"}}}})",
     R"({"files":{"command":"srv","args":["-a","b"],"env":{"K":"V"}}})"},
    {"only_command", R"({"mcpServers":{"s":{"command":"srv"}}})", R"({"s":{"command":"srv","args":[],"env":{}}})"},
    {"empty_server_name", R"({"mcpServers":{"":{"command":"srv"}}})", R"({"":{"command":"srv","args":[],"env":{}}})"},
    {"number_in_args", R"({"mcpServers":{"s":{"command":"srv","args":["a",1]}}})", nullptr},
    {"number_as_env_value", R"({"mcpServers":{"s":{"command":"srv","env":{"K":1}}}})", nullptr},
    {"null_server_map", R"({"mcpServers":null})", nullptr},
    {"null_args", R"({"mcpServers":{"s":{"command":"srv","args":null}}})", nullptr},
    {"null_env", R"({"mcpServers":{"s":{"command":"srv","env":null}}})", nullptr},
    {"null_command", R"({"mcpServers":{"s":{"command":null}}})", nullptr},
    {"missing_command", R"({"mcpServers":{"s":{"args":[]}}})", nullptr},
    {"one_bad_entry_empties_all", R"({"mcpServers":{"a":{"command":"x"},"b":{"command":2}}})", nullptr},
    {"server_map_as_array", R"({"mcpServers":[]})", nullptr},
    {"unknown_keys_skipped", R"({"x":[1,{"a":null}],"mcpServers":{"s":{"command":"srv","y":{"z":[true]}}},"x":5})",
     R"({"s":{"command":"srv","args":[],"env":{}}})"},
    {"keys_are_case_sensitive", R"({"MCPSERVERS":{"s":{"command":"srv"}}})", "{}"},
    {"command_key_case_sensitive", R"({"mcpServers":{"s":{"Command":"srv"}}})", nullptr},
    {"repeated_mcp_servers", R"({"mcpServers":{},"mcpServers":{}})", nullptr},
    {"repeated_command", R"({"mcpServers":{"s":{"command":"a","command":"b"}}})", nullptr},
    {"repeated_args", R"({"mcpServers":{"s":{"command":"a","args":[],"args":[]}}})", nullptr},
    {"repeated_env", R"({"mcpServers":{"s":{"command":"a","env":{},"env":{}}}})", nullptr},
    {"repeated_server_name_later_wins", R"({"mcpServers":{"s":{"command":"first"},"s":{"command":"second"}}})",
     R"({"s":{"command":"second","args":[],"env":{}}})"},
    {"repeated_env_name_later_wins", R"({"mcpServers":{"s":{"command":"a","env":{"K":"1","K":"2"}}}})",
     R"({"s":{"command":"a","args":[],"env":{"K":"2"}}})"},
    {"trailing_json_white_space", "{}\r\n\t ", "{}"},
    {"trailing_second_object", "{} {}", nullptr},
    {"trailing_comment", "{} // note", nullptr},
    {"trailing_comma", "{},", nullptr},
    {"trailing_form_feed", "{}\f", nullptr},
    {"trailing_no_break_space", "{}\xC2\xA0", nullptr},
    {"leading_comment", "/* c */{}", nullptr},
    {"top_level_string", R"("x")", nullptr},
    {"top_level_null", "null", nullptr},
    {"top_array_empty", "[]", "{}"},
    {"top_array_one_map", R"([{"s":{"command":"srv"}}])", R"({"s":{"command":"srv","args":[],"env":{}}})"},
    {"top_array_two_elements", "[{},{}]", nullptr},
    {"top_array_null_map", "[null]", nullptr},
    {"entry_array_command_only", R"({"mcpServers":{"s":["srv"]}})", R"({"s":{"command":"srv","args":[],"env":{}}})"},
    {"entry_array_with_args", R"({"mcpServers":{"s":["srv",["a"]]}})",
     R"({"s":{"command":"srv","args":["a"],"env":{}}})"},
    {"entry_array_full", R"({"mcpServers":{"s":["srv",["a"],{"K":"V"}]}})",
     R"({"s":{"command":"srv","args":["a"],"env":{"K":"V"}}})"},
    {"entry_array_empty", R"({"mcpServers":{"s":[]}})", nullptr},
    {"entry_array_four_elements", R"({"mcpServers":{"s":["srv",[],{},1]}})", nullptr},
    {"entry_array_null_args", R"({"mcpServers":{"s":["srv",null]}})", nullptr},
    {"entry_array_number_command", R"({"mcpServers":{"s":[1]}})", nullptr},
    {"both_array_forms", R"([{"s":["srv"]}])", R"({"s":{"command":"srv","args":[],"env":{}}})"},
    {"invalid_utf8_in_value", "{\"mcpServers\":{\"s\":{\"command\":\"\xC3\x28\"}}}", nullptr},
    {"invalid_utf8_in_skipped_value", "{\"x\":\"\xFF\"}", nullptr},
    {"encoded_surrogate_in_skipped_value", "{\"x\":\"\xED\xA0\x80\"}", nullptr},
    {"overlong_form_in_skipped_key", "{\"\xC0\xAF\":1}", nullptr},
    {"invalid_utf8_after_the_value", "{} \xC3", nullptr},
    {"lone_surrogate_escape", R"({"mcpServers":{"s":{"command":"\ud800"}}})", nullptr},
    {"escaped_nul_is_read", R"({"mcpServers":{"s":{"command":"a\u0000b"}}})",
     R"({"s":{"command":"a\u0000b","args":[],"env":{}}})"},
    {"number_out_of_range", R"({"x":1e999})", nullptr},
    {"nesting_at_limit", "{\"x\":" + nested_arrays(127) + "}", "{}"},
    {"nesting_past_limit", "{\"x\":" + nested_arrays(128) + "}", nullptr},
    {"unterminated", R"({"mcpServers":{)", nullptr},
};

class ParseConfigTest : public ::testing::TestWithParam<ParseCase> {};

// Sends the same text through parse_config and, by way of a real file, through load_config. The
// two differ in how they report bad content: the first returns an error, the second a
// configuration without servers. Seen through load_config alone, an invalid file and "{}" look
// alike, so the parse_config result is what tells them apart.
TEST_P(ParseConfigTest, ReadsOrRefusesTheWholeFile) {
  const ParseCase& c = GetParam();
  auto config = parse_config(c.text);
  // The file is read as it streams, by the same rules.
  testing::TempDir dir;
  testing::write_file(dir.path() / "mcp.json", c.text);
  const auto read = load_config(dir.path());
  // Holds for the invalid texts too: malformed content is not an error of load_config. The error
  // side is for a file over the size limit, which has a test of its own below.
  ASSERT_TRUE(read.has_value()) << read.error();
  const Config& loaded = *read;
  if (c.expected == nullptr) {
    // The streamed message is evaluated only when the expectation fails, which is exactly when
    // config holds a value, so the dereference never touches an empty result.
    EXPECT_FALSE(config.has_value()) << describe(*config).dump();
    EXPECT_TRUE(loaded.mcp_servers.empty()) << describe(loaded).dump();
  } else {
    ASSERT_TRUE(config.has_value());
    // Both sides are compared as JSON values, not as text, so neither key order nor spacing in the
    // expected literal can decide the outcome.
    EXPECT_EQ(describe(*config), Json::parse(c.expected));
    EXPECT_EQ(describe(loaded), Json::parse(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfigTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LoadConfigTest, EveryUnreadableFileIsEmpty) {
  testing::TempDir dir;
  EXPECT_TRUE(load_config(dir.path())->mcp_servers.empty()) << "missing file";
  // Something does exist under the name here, so a check for existence alone would not be enough
  // to get this case right.
  std::filesystem::create_directory(dir.path() / "mcp.json");
  EXPECT_TRUE(load_config(dir.path())->mcp_servers.empty()) << "a folder where the file should be";
  EXPECT_TRUE(load_config(dir.path() / "missing-folder")->mcp_servers.empty());
  // A FIFO that no one writes: read as a file that cannot be opened, at once.
  testing::TempDir fifo;
  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((fifo.path() / "mcp.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_config(fifo.path())->mcp_servers.empty()) << "a FIFO";

  // The counterpart to the cases above: a readable file must yield its server, so a load_config
  // that returned an empty configuration for everything could not pass.
  testing::TempDir good;
  testing::write_file(good.path() / "mcp.json", R"({"mcpServers":{"s":{"command":"srv"}}})");
  EXPECT_EQ(load_config(good.path())->mcp_servers.at("s").command, "srv");
}

// Reads mcp.json in a child process of its own and reports how far the reading raised the child's
// peak memory (kilobytes) and whether it found the server "s".
struct Reading {
  // Stays at -1 when no measurement arrived, which the test tells apart from a real growth of 0.
  long peak_growth_kb{-1};
  bool found{false};
};

// The peak that getrusage reports is a high-water mark that never falls during a process's life,
// so in the test process an earlier, larger peak could hide what this reading costs. The child
// takes the mark before and after load_config and sends the difference back through a pipe. A
// failed pipe, fork or transfer returns the default Reading.
Reading read_in_child(const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    // An error from load_config becomes an empty configuration, so the child reports "not found"
    // instead of stopping on a missing value.
    const Config config = load_config(folder).value_or(Config{});
    ::getrusage(RUSAGE_SELF, &after);
    // The count is tested before at(), which throws for a missing key. An exception here would
    // unwind into a forked copy of the test runner.
    const long result[2] = {after.ru_maxrss - before.ru_maxrss,
                            config.mcp_servers.count("s") == 1 && config.mcp_servers.at("s").command == "srv" ? 1L
                                                                                                              : 0L};
    // The two longs are far below the size up to which a pipe write is atomic, so they arrive
    // together. Leaving through _exit skips exit handlers and the flushing of stdio buffers copied
    // from the parent, and keeps the child from going on with the remaining tests.
    const bool written = ::write(fds[1], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long result[2] = {-1, 0};
  // The parent's copy of the write end has to be closed before this read. With it still open, a
  // child that died without writing would leave the parent waiting, because end of file comes only
  // once the last writer is gone.
  const bool read_all = pid > 0 && ::read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(fds[0]);
  // Collects the child so that it does not linger as a zombie. This comes after the read, and
  // whether the result is used depends on the bytes received, not on the exit status.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (!read_all) return {};
  return Reading{result[0], result[1] == 1};
}

// The skipped value is open, then piece many times over, then close. A piece ends in a comma, so
// close has to supply one last element or member before the bracket: "[" with pieces and "0]"
// makes a valid array.
struct LargeFileCase {
  const char* name;
  std::string piece;  // repeated to fill the skipped value
  const char* open;   // the skipped value's start and end around the pieces
  const char* close;
};
void PrintTo(const LargeFileCase& c, std::ostream* out) { *out << c.name; }

// Just under the size limit, with room for what configures the server.
constexpr std::size_t kLargeFileBytes = kConfigSizeLimit - 64 * 1024;

class LargeConfigTest : public ::testing::TestWithParam<LargeFileCase> {};

// A file of nearly the size limit that configures one server: what is skipped costs no memory
// that stays, so the entry beside it is read, whatever the memory limit.
TEST_P(LargeConfigTest, SkippedValuesAreNotHeld) {
  const LargeFileCase& c = GetParam();
  testing::TempDir dir;
  {
    // The inner block ends the stream's life, which flushes and closes the file before the child
    // opens it.
    std::ofstream file(dir.path() / "mcp.json", std::ios::binary);
    file << R"({"padding":)" << c.open;
    // The loop can overshoot kLargeFileBytes by less than one piece. The 64 KiB held back from the
    // limit takes up that excess together with the opening key and the server entry. The entry is
    // written last, so the reader has to get past all the padding to find it.
    for (std::size_t written = 0; written < kLargeFileBytes; written += c.piece.size()) file << c.piece;
    file << c.close << R"(,"mcpServers":{"s":{"command":"srv"}}})";
  }
  const Reading reading = read_in_child(dir.path());
  // Rejects the -1 of a failed measurement, which would otherwise pass the upper bound below. The
  // check on found closes the other gap: a reader that gave up early would use little memory but
  // would not see the server.
  ASSERT_GE(reading.peak_growth_kb, 0);
  EXPECT_TRUE(reading.found);
  std::cout << c.name << ": peak memory grew by " << reading.peak_growth_kb << " KB for a " << kLargeFileBytes / 1024
            << " KiB file\n";
  // A tree of the nodes would be ten megabytes and more; what the reading itself needs (and a
  // sanitizer's bookkeeping) stays at a few megabytes.
  EXPECT_LT(reading.peak_growth_kb, 8'192);
}

// Three ways for a skipped value to cost memory if it were held: many small mixed nodes, many long
// key names, and many nested containers. The key case repeats one name thousands of times, so
// repeats inside a skipped object must be tolerated as well.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LargeConfigTest,
    ::testing::Values(LargeFileCase{"many_small_values", R"({"a":[1,"b",null,{"c":true}]},)", "[", "0]"},
                      LargeFileCase{"long_key_names", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":0,)", "{",
                                    R"("z":0})"},
                      LargeFileCase{"nested_arrays", "[[[[[[[[[[0]]]]]]]]]],", "[", "0]"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A file past the size limit is not read, whatever it holds, and the error names it; white space
// counts like any other byte (the JSON reader would hold all of it at once).
TEST(LoadConfigTest, AFileLongerThanTheLimitIsRefusedNamingIt) {
  const std::string entry = R"({"mcpServers":{"s":{"command":"srv"}}})";
  // Both sides of the boundary: a file of exactly kConfigSizeLimit bytes is still read, and one
  // byte more is refused.
  for (const std::size_t length : {std::size_t{kConfigSizeLimit}, std::size_t{kConfigSizeLimit} + 1}) {
    SCOPED_TRACE(length);
    testing::TempDir dir;
    // Leading spaces bring the file to the wanted length, so the content is valid JSON in both
    // rounds and size is the only thing that can change the result.
    testing::write_file(dir.path() / "mcp.json", std::string(length - entry.size(), ' ') + entry);
    const auto config = load_config(dir.path());
    if (length <= kConfigSizeLimit) {
      ASSERT_TRUE(config.has_value()) << config.error();
      EXPECT_EQ(config->mcp_servers.at("s").command, "srv");
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), "The MCP configuration " + (dir.path() / "mcp.json").string() +
                                    " is larger than 4 MiB, the most Corvel reads.");
    }
  }
}

// One environment and what config_dir makes of it. The error flag decides how expected is read: as
// a path below the test's folder, or as the exact error text.
struct DirCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // "@" stands for the test's folder
  const char* expected;                                  // relative to the test's folder, or an error text
  bool error;
};
void PrintTo(const DirCase& c, std::ostream* out) { *out << c.name; }

// An absolute XDG_CONFIG_HOME wins. A relative or empty one counts as unset and falls back to HOME
// plus ".config", and a HOME that is itself relative leaves "unknown path". The last two cases put
// a regular file in the way, once as the base and once under the folder's own name, and expect the
// system's error text.
const DirCase kDirCases[] = {
    {"xdg_absolute", {{"XDG_CONFIG_HOME", "@/xdg"}, {"HOME", "@/home"}}, "xdg/app.halvoreen.desktop", false},
    {"xdg_relative_uses_home",
     {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "@/home"}},
     "home/.config/app.halvoreen.desktop",
     false},
    {"xdg_empty_uses_home", {{"XDG_CONFIG_HOME", ""}, {"HOME", "@/home"}}, "home/.config/app.halvoreen.desktop", false},
    {"home_only", {{"HOME", "@/home"}}, "home/.config/app.halvoreen.desktop", false},
    {"home_relative", {{"HOME", "home"}}, "unknown path", true},
    {"nothing_set", {}, "unknown path", true},
    {"names_are_case_sensitive", {{"xdg_config_home", "@/xdg"}, {"home", "@/home"}}, "unknown path", true},
    {"base_is_a_file", {{"XDG_CONFIG_HOME", "@/file"}}, "Not a directory", true},
    {"folder_is_a_file", {{"XDG_CONFIG_HOME", "@/holder"}}, "Not a directory", true},
};

class ConfigDirTest : public ::testing::TestWithParam<DirCase> {};

// Builds a snapshot from the case instead of changing the real environment, so cases cannot affect
// one another. On success it also calls config_dir a second time to show that the call can be
// repeated.
TEST_P(ConfigDirTest, FindsAndCreatesTheFolder) {
  const DirCase& c = GetParam();
  testing::TempDir dir;
  // These two files are there in all cases, though only the "Not a directory" ones point at them
  // through "@/file" and "@/holder".
  testing::write_file(dir.path() / "file", "x");
  testing::write_file(dir.path() / "holder" / kAppIdentifier, "x");
  std::vector<std::string> entries;
  // Key and value are taken by copy because the value is rewritten below, while the table itself
  // is const.
  for (auto [key, value] : c.env) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "@/xdg" becomes the temporary folder's path plus "/xdg", while "rel" passes through
    // and stays relative.
    if (value.rfind('@', 0) == 0) value = dir.path().string() + value.substr(1);
    entries.push_back(key + "=" + value);
  }
  const auto env = os::EnvSnapshot::from_entries(entries);
  auto folder = config_dir(env);
  if (c.error) {
    ASSERT_FALSE(folder.has_value()) << *folder;
    EXPECT_EQ(folder.error(), c.expected);
  } else {
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, dir.path() / c.expected);
    // Neither "xdg" nor "home/.config" is set up by the test, so this shows that config_dir
    // creates missing parents as well as the last folder.
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    EXPECT_TRUE(config_dir(env).has_value()) << "an existing folder is no error";
    EXPECT_EQ(config_file(*folder), *folder / "mcp.json");
    EXPECT_FALSE(std::filesystem::exists(config_file(*folder))) << "the file is never created";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDirTest, ::testing::ValuesIn(kDirCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace corvel::mcp
