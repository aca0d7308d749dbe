/*
 * Turns a requested command into a plan to run pwd, ls or rg inside the project folder, or into
 * the sentence that refuses it. check_inspection drives the rest: it bounds the request, resolves
 * the working folder, normalizes the program name and rebuilds the argument list from a short set
 * of accepted options. The rebuilt list is bounded again because it can be longer than the
 * request. Path checks then run on the request's own arguments, and the time limit comes last. No
 * state is kept between calls, and the first failure ends the work.
 */
#include "control/rules/inspection_rules.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "control/rules/action_texts.hpp"
#include "control/rules/sentence.hpp"
#include "control/rules/text_rules.hpp"
#include "control/rules/windows_path.hpp"
#include "os/paths.hpp"

namespace corvel::control {
namespace {

namespace fs = std::filesystem;

// For sentences without a placeholder; those that name the option go through fill instead.
tl::unexpected<Sentence> refuse(std::string_view sentence) { return tl::unexpected(Sentence(sentence)); }

// The length test must come first: with a shorter text the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != head[i]) return false;
  }
  return true;
}

// ---- rg -------------------------------------------------------------------------------------

enum class RgKind { switch_, value, limit, files };

// The kind decides how many arguments an option takes: switch_ and files take one, value and limit
// take two.
struct RgOption {
  std::string_view text;
  RgKind kind;
};

// Matching is exact, so a joined "--glob=*.rs" or a cluster such as "-in" is not found and gets
// refused. What is listed here reaches rg, so an entry must not let it follow links, read files
// outside the project or start another program. Keep the array size equal to the number of
// entries: a spare slot would have an empty text and match an empty argument as a switch.
constexpr std::array<RgOption, 20> kRgOptions{{
    {"-n", RgKind::switch_},       {"--line-number", RgKind::switch_},
    {"-i", RgKind::switch_},       {"--ignore-case", RgKind::switch_},
    {"-S", RgKind::switch_},       {"--smart-case", RgKind::switch_},
    {"-F", RgKind::switch_},       {"--fixed-strings", RgKind::switch_},
    {"-w", RgKind::switch_},       {"--word-regexp", RgKind::switch_},
    {"-l", RgKind::switch_},       {"--files-with-matches", RgKind::switch_},
    {"-c", RgKind::switch_},       {"--count", RgKind::switch_},
    {"--hidden", RgKind::switch_}, {"-g", RgKind::value},
    {"--glob", RgKind::value},     {"-t", RgKind::value},
    {"--type", RgKind::value},     {"--files", RgKind::files},
}};
// Kept out of the table above because their values are parsed and rewritten, not passed on as
// given.
constexpr std::array<std::string_view, 3> kRgLimits{"-m", "--max-count", "--max-depth"};

std::optional<RgKind> rg_option(std::string_view text) {
  for (const auto& option : kRgOptions) {
    if (option.text == text) return option.kind;
  }
  if (std::find(kRgLimits.begin(), kRgLimits.end(), text) != kRgLimits.end()) return RgKind::limit;
  return std::nullopt;
}

// A value may not look like an option, nor hold a C0 or C1 control character.
bool is_valid_rg_value(std::string_view value) {
  if (!value.empty() && value[0] == '-') return false;
  bool ok = true;
  bool decoded = for_each_code_point(value, [&](char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ok = false;
  });
  return decoded && ok;
}

// At most one leading "+", then one or more ASCII digits with a value of at most the limit.
std::optional<std::uint64_t> parse_limit(std::string_view text) {
  // Removes a single "+", so "++1" still holds one and fails the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the number small: at most 10000 * 10 + 9 = 100009 before the
    // refusal, so even forty digits cannot overflow.
    if (value > MAX_INSPECTION_LIMIT) return std::nullopt;
  }
  return value;
}

// Reads the arguments once, collecting options in their given order and holding the pattern back,
// then builds a new list. The pattern may therefore stand before the options: "x", "-n" becomes
// the fixed head, "-n", "--", "x", ".".
tl::expected<std::vector<std::string>, Sentence> normalize_rg(const std::vector<std::string>& args) {
  std::vector<std::string> options;
  std::optional<std::string> pattern;
  bool files_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The lookup comes before the tests on the first character, so only unlisted arguments reach
    // the last two branches. An empty result equals none of the kinds.
    auto kind = rg_option(arg);
    if (kind == RgKind::switch_) {
      options.push_back(arg);
    } else if (kind == RgKind::value) {
      if (i + 1 >= args.size()) return tl::unexpected(fill(action_texts::kRgValueMissing, arg));
      const std::string& value = args[i + 1];
      // A value starting with a dash is refused, so "-g", "--pre" cannot carry an option through
      // in the value's place.
      if (!is_valid_rg_value(value)) return tl::unexpected(fill(action_texts::kRgValueInvalid, arg));
      options.push_back(arg);
      options.push_back(value);
      ++i;
    } else if (kind == RgKind::limit) {
      // A missing value and an unusable one get the same sentence. The index is tested before the
      // next argument is read.
      auto limit = i + 1 < args.size() ? parse_limit(args[i + 1]) : std::nullopt;
      if (!limit) return tl::unexpected(fill(action_texts::kRgLimitInvalid, arg));
      options.push_back(arg);
      // Writes the parsed number, not the text received: "+0007" becomes "7".
      options.push_back(std::to_string(*limit));
      ++i;
    } else if (kind == RgKind::files) {
      // Catches --files after a pattern as well as a second --files. The opposite order, a pattern
      // after --files, is refused as an operand below.
      if (files_mode || pattern) return refuse(action_texts::kRgConflictingModes);
      options.push_back(arg);
      files_mode = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-", "--" and "-needle" end here too, so a pattern cannot begin with a dash
      // although "--" is placed before it later.
      return refuse(action_texts::kRgOption);
    } else {
      // A second bare word would be a search path to rg. Refusing it keeps the search on the "."
      // added at the end.
      if (files_mode || pattern) return refuse(action_texts::kRgOperand);
      pattern = arg;
    }
  }
  if (!files_mode && !pattern) return refuse(action_texts::kRgPattern);

  // No text of a file outside the project may reach the result:
  //   --no-ignore-global: a project's own .gitconfig (HOME is the project root) must not name a
  //     file outside the project for rg to read as an excludes file;
  //   --no-ignore-exclude: a ".git" file may point at any folder, whose info/exclude rg would read;
  //   --no-ignore-messages: an ignore file may be a link to any file, and rg would repeat each of
  //     its lines that is not a valid glob in its error output.
  std::vector<std::string> argv{
      "rg",          "--no-config",  "--no-ignore-global", "--no-ignore-exclude", "--no-ignore-messages",
      "--no-follow", "--color=never"};
  // In rg a later flag can override an earlier one, so no accepted option may undo a flag of the
  // fixed head.
  argv.insert(argv.end(), options.begin(), options.end());
  if (!files_mode) {
    // Ends option parsing, so rg takes the next element as the pattern whatever it looks like.
    argv.emplace_back("--");
    argv.push_back(*pattern);
  }
  // Names the working folder outright; without a path, rg may read standard input instead of
  // searching files.
  argv.emplace_back(".");
  return argv;
}

// ---- ls and pwd -----------------------------------------------------------------------------

bool is_ls_display_flag(std::string_view arg) {
  // Rejects a lone "-" by its length and long flags such as "--all" by their second dash. The
  // letters below leave out R and L, so ls neither descends into folders nor follows links on
  // request.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  return std::all_of(arg.begin() + 1, arg.end(),
                     [](char c) { return std::string_view("1AFahl").find(c) != std::string_view::npos; });
}

// ---- path-like arguments --------------------------------------------------------------------

bool names_absolute_place(std::string_view text) {
  return starts_with_ignoring_case(text, "file://") || windows_path::is_absolute(text);
}

// Starts after the program name, which check_inspection tests for separators itself.
tl::expected<void, Sentence> check_path_arguments(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    bool absolute = names_absolute_place(arg);
    // The text after the first "=" is tested as well, so "a=C:\x" is refused for its "C:\x".
    if (auto eq = arg.find('='); !absolute && eq != std::string_view::npos) {
      absolute = names_absolute_place(arg.substr(eq + 1));
    }
    if (absolute) return refuse(action_texts::kAbsolutePathArgument);
    // Looks for ".." as a whole component: "a/../b" is refused, "a..b" passes.
    if (windows_path::has_parent_component(arg)) return refuse(action_texts::kParentPathArgument);
  }
  return {};
}

// ---- the working folder ---------------------------------------------------------------------

tl::expected<fs::path, Sentence> resolve_working_directory(const std::optional<std::string>& requested,
                                                           const fs::path& project_root, const PathResolver& resolver) {
  // An absent folder, an empty one and "." all mean the project root.
  fs::path candidate = project_root;
  if (requested && !requested->empty() && *requested != ".") {
    if (!is_clean_text(*requested)) return refuse(action_texts::kArgumentText);
    if (!windows_path::is_inside_relative(*requested)) return refuse(action_texts::kWorkingDirectoryOutside);
    // Joins by components so that ".\src\" leads to src below the root; std::filesystem on Unix
    // does not treat a backslash as a separator.
    candidate = windows_path::join_components(project_root, *requested);
  }
  auto canonical = resolver.canonicalize(candidate);
  if (!canonical) return refuse(action_texts::kFolderMissing);
  // Has to use the canonical path: a link inside the project looks inside by name yet may lead
  // elsewhere. The folder test follows, so it is asked only about places within the project.
  if (auto inside = check_path_within_project(project_root, *canonical); !inside) {
    return tl::unexpected(inside.error());
  }
  if (!resolver.is_directory(*canonical)) return refuse(action_texts::kNotAFolder);
  return *canonical;
}

}  // namespace

std::optional<fs::path> FileSystemResolver::canonicalize(const fs::path& path) const {
  auto canonical = os::canonicalize(path.native());
  if (!canonical) return std::nullopt;
  return fs::path(*canonical);
}

bool FileSystemResolver::is_directory(const fs::path& canonical) const {
  // A file-system call takes a C string and would stop at the NUL, testing a shorter path than the
  // one given.
  if (canonical.native().find('\0') != std::string::npos) return false;
  std::error_code error;
  // The overload with an error code returns false on failure instead of throwing.
  return fs::is_directory(canonical, error);
}

tl::expected<void, Sentence> validate_terminal_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.size() > MAX_COMMAND_ARGUMENTS) return refuse(action_texts::kArgumentCount);
  std::size_t total = 0;
  for (const auto& arg : argv) {
    if (arg.empty() || arg.size() > MAX_ARGUMENT_BYTES || !is_clean_text(arg))
      return refuse(action_texts::kArgumentText);
    // Each argument has passed its own limit by now, so the sum stays at or below 32 * 4096 =
    // 131072 and can be judged after the loop.
    total += arg.size();
  }
  if (total > MAX_COMMAND_BYTES) return refuse(action_texts::kCommandTooLarge);
  return {};
}

// Succeeds once the root's components are used up, whatever follows in the candidate. Links and
// ".." are not resolved here, so both paths must already be canonical. The root must not end in a
// separator, which would add an empty last component that "src" does not equal.
tl::expected<void, Sentence> check_path_within_project(const fs::path& project_root, const fs::path& candidate) {
  auto root = project_root.begin();
  auto part = candidate.begin();
  for (; root != project_root.end(); ++root, ++part) {
    // The end test comes first, because a candidate shorter than the root runs out of components
    // before the comparison.
    if (part == candidate.end() || *part != *root) return refuse(action_texts::kResolvesOutside);
  }
  return {};
}

// The two loops run one after the other, so "rg.com.exe" becomes "rg" but "rg.exe.com" stops at
// "rg.exe". The name ".exe" becomes empty and is refused later as not allowed.
std::string normalize_program_name(std::string_view first_argument) {
  std::string name(first_argument);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (ends_with(name, ".exe")) name.resize(name.size() - 4);
  while (ends_with(name, ".com")) name.resize(name.size() - 4);
  return name;
}

// Builds the list anew and writes the program name itself, so the first element is "pwd", "ls" or
// "rg" and not the spelling of the request. ls and rg also get a closing "." for the working
// folder.
tl::expected<std::vector<std::string>, Sentence> normalize_inspection_arguments(std::string_view program,
                                                                                const std::vector<std::string>& args) {
  if (program == "pwd") {
    if (!args.empty()) return refuse(action_texts::kPwdArguments);
    return std::vector<std::string>{"pwd"};
  }
  if (program == "ls") {
    std::vector<std::string> argv{"ls"};
    for (const auto& arg : args) {
      if (!is_ls_display_flag(arg)) return refuse(action_texts::kLsFlags);
      argv.push_back(arg);
    }
    argv.emplace_back(".");
    return argv;
  }
  if (program == "rg" || program == "ripgrep") return normalize_rg(args);
  return refuse(action_texts::kNotInAllowlist);
}

tl::expected<InspectionPlan, Sentence> check_inspection(const TerminalRequest& request, const fs::path& project_root,
                                                        const PathResolver& resolver) {
  if (auto bounded = validate_terminal_argv(request.argv); !bounded) return tl::unexpected(bounded.error());

  auto folder = resolve_working_directory(request.working_directory, project_root, resolver);
  if (!folder) return tl::unexpected(folder.error());

  // front() is valid only because the bounds check above refused an empty list.
  const std::string& first = request.argv.front();
  // Tested before the name is normalized, so "./rg" cannot pass as "rg" and point to a file of the
  // caller's choice.
  if (first.find_first_of("/\\") != std::string::npos) return refuse(action_texts::kExecutablePath);
  std::string program = normalize_program_name(first);
  std::vector<std::string> rest(request.argv.begin() + 1, request.argv.end());
  auto argv = normalize_inspection_arguments(program, rest);
  if (!argv) return tl::unexpected(argv.error());

  // Normalizing can push a request over the bounds: rg, 23 switches and a pattern are 25 elements,
  // but 33 once the fixed ones are added.
  if (auto bounded = validate_terminal_argv(*argv); !bounded) return tl::unexpected(bounded.error());
  // Comes after normalization, which decides the answer when both would fail: "rg", "x", "..\y" is
  // refused as an extra operand, not as a parent path.
  if (auto paths = check_path_arguments(request.argv); !paths) return tl::unexpected(paths.error());

  std::uint64_t timeout = request.timeout_ms.value_or(DEFAULT_COMMAND_TIMEOUT_MS);
  // Both ends are allowed. The upper bound also ensures that the value fits the signed millisecond
  // count below.
  if (timeout < MIN_COMMAND_TIMEOUT_MS || timeout > MAX_COMMAND_TIMEOUT_MS) return refuse(action_texts::kTimeoutRange);

  InspectionPlan plan;
  plan.working_directory = std::move(*folder);
  // Must be copied before the next line moves the list away.
  plan.program = argv->front();
  plan.argv = std::move(*argv);
  plan.timeout = std::chrono::milliseconds(timeout);
  return plan;
}

}  // namespace corvel::control
