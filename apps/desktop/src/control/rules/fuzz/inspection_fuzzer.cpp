// Fuzzes the whole inspection gate as one pure function: reading the request (JSON, or raw
// bytes split into arguments), the argument bounds, the working folder against a fake file
// system, the program rules and the path-argument checks. Every accepted request must satisfy
// the allowlist's invariants; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/rules/approval_text.hpp"
#include "control/rules/inspection_rules.hpp"
#include "control/rules/request_readers.hpp"
#include "control/rules/text_rules.hpp"
#include "control/rules/windows_path.hpp"

namespace {

using namespace corvel::control;
namespace fs = std::filesystem;

// A project at /p. A component "out" is a link to /outside, "gone" does not exist, and a name
// holding "." other than "." itself is a file; everything else is a folder.
class FakeResolver final : public PathResolver {
 public:
  // Rebuilds the path from "/" one component at a time, with no file-system access, so a run
  // depends on the input alone. "/p/src/out/a" becomes "/outside/a", because "out" discards what
  // was gathered before it.
  std::optional<fs::path> canonicalize(const fs::path& path) const override {
    fs::path result = "/";
    for (const auto& part : path.lexically_normal()) {
      if (part == "/") continue;
      // Nothing stands for a path that does not exist, so one "gone" anywhere makes the gate
      // refuse the folder.
      if (part == "gone") return std::nullopt;
      if (part == "out") {
        result = "/outside";
        continue;
      }
      if (part == "..") {
        result = result.parent_path();
        continue;
      }
      result /= part;
    }
    return result;
  }
  // A path ending in a separator has an empty file name and so counts as a folder, while
  // "/p/a.txt" does not.
  bool is_directory(const fs::path& canonical) const override {
    std::string name = canonical.filename().string();
    return name.find('.') == std::string::npos;
  }
};

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// A second copy of the gate's helper, so that check_accepted does not lean on the gate's own. The
// head must be given in lower case, since only the text is lowered.
bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != head[i]) return false;
  }
  return true;
}

// Accepts a limit only as std::to_string writes it: "7" and "10000" pass, "0007", "+7" and "10001"
// do not. The length test comes first, so std::stoul sees at most five digits and cannot throw.
bool is_limit_text(const std::string& value) {
  if (value.empty() || value.size() > 5) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return (value == "0" || value[0] != '0') && std::stoul(value) <= MAX_INSPECTION_LIMIT;
}

// Parses the normalized list again on its own terms: seven fixed elements, then options, then
// either "." alone after --files or "--", the pattern and ".". Eight is the shortest length, the
// head plus ".".
void check_rg(const std::vector<std::string>& argv) {
  require(argv.size() >= 8 && argv[1] == "--no-config" && argv[2] == "--no-ignore-global" &&
          argv[3] == "--no-ignore-exclude" && argv[4] == "--no-ignore-messages" && argv[5] == "--no-follow" &&
          argv[6] == "--color=never");
  require(argv.back() == ".");
  // Kept apart from the gate's option table on purpose of the check: a switch accepted there but
  // absent here ends in the abort below.
  static const std::vector<std::string> switches{"-n", "--line-number", "-i",      "--ignore-case",
                                                 "-S", "--smart-case",  "-F",      "--fixed-strings",
                                                 "-w", "--word-regexp", "-l",      "--files-with-matches",
                                                 "-c", "--count",       "--hidden"};
  auto is_one_of = [](const std::string& a, std::initializer_list<std::string_view> list) {
    for (auto item : list) {
      if (a == item) return true;
    }
    return false;
  };
  bool files = false;
  std::size_t i = 7;
  // Stops before the last element, which is the "." tested above.
  for (; i + 1 < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Values are skipped together with their option, so a "--" met here can only be the separator
    // before the pattern.
    if (a == "--") break;
    if (std::find(switches.begin(), switches.end(), a) != switches.end()) continue;
    if (a == "--files") {
      require(!files);
      files = true;
      continue;
    }
    if (is_one_of(a, {"-g", "--glob", "-t", "--type"})) {
      // With i + 2 inside the list, the value cannot be the closing ".": for "-g" at 7 and its
      // value at 8, "." sits at 9 and the list holds 10 elements.
      require(i + 2 < argv.size() && !argv[i + 1].empty() && argv[i + 1][0] != '-');
      ++i;
      continue;
    }
    if (is_one_of(a, {"-m", "--max-count", "--max-depth"})) {
      require(i + 2 < argv.size() && is_limit_text(argv[i + 1]));
      ++i;
      continue;
    }
    std::abort();  // anything else must never reach rg
  }
  if (files) {
    // The options must run right up to the closing ".". A "--" with a pattern would have stopped
    // the loop two places earlier.
    require(i == argv.size() - 1);
  } else {
    // "--", the pattern, "."
    require(i == argv.size() - 3 && argv[i] == "--" && !argv[i + 1].empty() && argv[i + 1][0] != '-');
  }
}

// Tests the plan for what will run and the original request for the path rules, which the gate
// applies to the arguments as received.
void check_accepted(const TerminalRequest& request, const InspectionPlan& plan) {
  const auto& argv = plan.argv;
  // The bounds must hold again here, since normalizing an rg request with a pattern adds eight
  // elements.
  require(validate_terminal_argv(argv).has_value());
  require(!argv.empty() && argv.front() == plan.program);
  // A folder reached through "out" resolves to /outside, so a plan holding it fails here.
  require(check_path_within_project("/p", plan.working_directory).has_value());
  require(plan.timeout.count() >= 100 && plan.timeout.count() <= 30000);
  require(request.argv.front().find_first_of("/\\") == std::string::npos);
  for (std::size_t i = 1; i < request.argv.size(); ++i) {
    const std::string& a = request.argv[i];
    require(!starts_with_ignoring_case(a, "file://") && !windows_path::is_absolute(a));
    require(!windows_path::has_parent_component(a));
  }
  if (plan.program == "pwd") {
    require(argv.size() == 1);
  } else if (plan.program == "ls") {
    require(argv.back() == ".");
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      // Looking from index 1 also rejects "--", as a dash is not among the display letters.
      require(argv[i].size() >= 2 && argv[i][0] == '-' && argv[i].find_first_not_of("1AFahl", 1) == std::string::npos);
    }
  } else {
    require(plan.program == "rg");
    check_rg(argv);
  }
  PendingTerminalAction pending;
  pending.project_root = "/p";
  pending.working_directory = plan.working_directory;
  pending.argv = argv;
  std::string text = terminal_confirmation_text(pending);
  // The folder name comes from the file system, not only from the request, so it must be clean in
  // its displayed form.
  require(is_clean_text(visible_path_text(plan.working_directory.native())));
  require(!text.empty());
}

// Raw form: the first byte picks the working folder's share of the input; the rest is split at
// newlines into arguments (NULs and invalid UTF-8 included).
TerminalRequest raw_request(std::string_view data) {
  TerminalRequest request;
  std::size_t start = 0;
  // Runs one step past the end to emit the last piece. Empty input therefore gives one empty
  // argument, and argv is not empty.
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\n') {
      request.argv.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  // The input "ls", "-la", "wd:src" on three lines gives the arguments ls and -la and the folder
  // "src". The size test keeps at least one argument in the list.
  if (request.argv.size() > 1 && request.argv.back().rfind("wd:", 0) == 0) {
    request.working_directory = request.argv.back().substr(3);
    request.argv.pop_back();
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TerminalRequest request;
  if (!input.empty() && (input[0] == '{' || input[0] == '[')) {
    // With exceptions turned off, malformed JSON comes back as a discarded value and the input is
    // dropped.
    auto json = corvel::shell::Json::parse(input, nullptr, false);
    if (json.is_discarded()) return 0;
    auto read = read_terminal_request(json);
    if (!read) return 0;
    request = std::move(*read);
  } else {
    request = raw_request(input);
  }
  // A refusal is a normal outcome; only an accepted request has invariants to check.
  auto plan = check_inspection(request, "/p", FakeResolver());
  if (plan) check_accepted(request, *plan);
  return 0;
}
