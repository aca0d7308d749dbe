// The inspection gate: which proposed commands pass, what they become, and the exact sentence
// of every refusal, hostile forms included.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/rules/action_texts.hpp"
#include "control/rules/inspection_rules.hpp"

namespace corvel::control {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A project /p with the folder src, a file notes.txt, a link `out` to /outside and a link
// `inner` to /p/src. Every other path does not exist.
class FakeResolver final : public PathResolver {
 public:
  // Looks the normalized path up in a fixed table, so "/p/./src" finds "/p/src". Normalizing keeps
  // a trailing separator and no key has one, so the gate must join folders without it.
  std::optional<fs::path> canonicalize(const fs::path& path) const override {
    auto it = canonical_.find(path.lexically_normal().string());
    if (it == canonical_.end()) return std::nullopt;
    return fs::path(it->second);
  }
  // Expects the canonical form, which is why "/p/inner" is not in the set: it has become "/p/src"
  // by then.
  bool is_directory(const fs::path& canonical) const override { return folders_.count(canonical.string()) > 0; }

 private:
  // The key is the path asked for, the value where it leads. "/project-two" begins with the text
  // "/p", so a containment test on plain strings would wrongly let it in.
  std::map<std::string, std::string> canonical_{{"/p", "/p"},
                                                {"/p/src", "/p/src"},
                                                {"/p/notes.txt", "/p/notes.txt"},
                                                {"/p/out", "/outside"},
                                                {"/p/out/x", "/outside/x"},
                                                {"/p/inner", "/p/src"},
                                                {"/p/project-two", "/project-two"}};
  // The places outside the project are listed as folders too, so a refusal for them comes from the
  // containment check and not from the folder test.
  std::set<std::string> folders_{"/p", "/p/src", "/outside", "/outside/x", "/project-two"};
};

// One row of the tables below. An empty refusal marks a command that must pass. GoogleTest takes
// the name as part of the test name, so it may hold only letters, digits and underscores and must
// be unique within its suite.
struct Case {
  std::string name;
  Args argv;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> timeout_ms;
  // Either the normalized argv and working folder, or the refusal.
  Args normalized;
  // Compared only when the command is accepted.
  std::string folder;
  // Does not own its text, so it must point to a constant or a string literal that outlives the
  // row.
  std::string_view refusal;
};

// Leaves the time limit unset, so these rows also check that the default is filled in.
Case accept(std::string name, Args argv, Args normalized, std::optional<std::string> wd = std::nullopt,
            std::string folder = "/p") {
  return {std::move(name), std::move(argv), std::move(wd), std::nullopt, std::move(normalized), std::move(folder), {}};
}
// Leaves the normalized list and folder empty, since the test does not read them for a refusal.
Case refuse(std::string name, Args argv, std::string_view refusal, std::optional<std::string> wd = std::nullopt) {
  return {std::move(name), std::move(argv), std::move(wd), std::nullopt, {}, {}, refusal};
}
// Always runs pwd, so the time limit alone decides. An empty refusal sets the expected list to
// "pwd"; otherwise it stays empty.
Case timed(std::string name, std::optional<std::uint64_t> timeout, std::string_view refusal) {
  return {std::move(name), {"pwd"}, std::nullopt, timeout, refusal.empty() ? Args{"pwd"} : Args{}, "/p", refusal};
}

// Written out here instead of being taken from the gate, so a change to the fixed flags or their
// order fails the tests until it is repeated here.
const Args kRgHead{"rg",          "--no-config",  "--no-ignore-global", "--no-ignore-exclude", "--no-ignore-messages",
                   "--no-follow", "--color=never"};
// Puts the seven fixed elements before the tail: rg({"--", "x", "."}) is a list of ten.
Args rg(Args tail) {
  Args argv = kRgHead;
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}
// Builds lists of an exact length for the bounds: repeated({"rg"}, "-n", 22, {"x"}) has 1 + 22 + 1
// = 24 elements.
Args repeated(Args head, const std::string& arg, std::size_t count, Args tail) {
  head.insert(head.end(), count, arg);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Gives each test the name of its row, so a failure points to the row and not to an index.
struct CaseName {
  std::string operator()(const testing::TestParamInfo<Case>& param) const { return param.param.name; }
};

// Holds no state; each row gets a fresh resolver and request in the test body.
class InspectionRules : public testing::TestWithParam<Case> {};

// Runs a row through the whole gate and compares either every field of the plan or the refusal's
// full text, so changing a sentence or the order of two checks can fail a row.
TEST_P(InspectionRules, NormalizesOrRefusesWithTheExactSentence) {
  const Case& c = GetParam();
  TerminalRequest request{c.argv, c.working_directory, c.timeout_ms};
  auto plan = check_inspection(request, "/p", FakeResolver());
  if (c.refusal.empty()) {
    // Must be an ASSERT, as the lines below read the plan. The streamed error is evaluated only
    // when the assertion fails, which is when there is one.
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->argv, c.normalized);
    EXPECT_EQ(plan->program, c.normalized.front());
    EXPECT_EQ(plan->working_directory, fs::path(c.folder));
    // The default is spelled out as a number, so changing the constant in the header shows up
    // here.
    EXPECT_EQ(plan->timeout.count(), static_cast<long>(c.timeout_ms.value_or(15000)));
  } else {
    // Stops here when the command was accepted, since there would be no error to read; the message
    // shows the list it became.
    ASSERT_FALSE(plan) << "accepted: " << testing::PrintToString(plan->argv);
    EXPECT_EQ(plan.error(), c.refusal);
  }
}

using namespace std::string_literals;
namespace t = action_texts;

INSTANTIATE_TEST_SUITE_P(
    Programs, InspectionRules,
    testing::Values(
        accept("pwd", {"pwd"}, {"pwd"}), accept("ls_alone", {"ls"}, {"ls", "."}),
        accept("ls_display_flags", {"ls", "-la", "-1AFh"}, {"ls", "-la", "-1AFh", "."}),
        accept("upper_case_with_suffixes", {"PWD.EXE"}, {"pwd"}),
        accept("rg_switch", {"RG", "-n", "needle"}, rg({"-n", "--", "needle", "."})),
        accept("ripgrep_files_mode", {"ripgrep.exe", "--files", "-g", "*.rs"}, rg({"--files", "-g", "*.rs", "."})),
        accept("rg_exe_com_suffixes", {"rg.com.exe", "x"}, rg({"--", "x", "."})),
        accept("rg_exe_exe", {"rg.exe.exe", "x"}, rg({"--", "x", "."})),
        accept("rg_every_switch",
               {"rg", "--line-number", "-i", "--ignore-case", "-S", "--smart-case", "-F", "--fixed-strings", "-w",
                "--word-regexp", "-l", "--files-with-matches", "-c", "--count", "--hidden", "x"},
               rg({"--line-number", "-i", "--ignore-case", "-S", "--smart-case", "-F", "--fixed-strings", "-w",
                   "--word-regexp", "-l", "--files-with-matches", "-c", "--count", "--hidden", "--", "x", "."})),
        accept("rg_values_repeat", {"rg", "-t", "rust", "--type", "md", "--glob", "!target", "-i", "-i", "x"},
               rg({"-t", "rust", "--type", "md", "--glob", "!target", "-i", "-i", "--", "x", "."})),
        accept("rg_limit_plus_zero", {"rg", "--max-depth", "+0", "x"}, rg({"--max-depth", "0", "--", "x", "."})),
        accept("rg_limit_leading_zeros", {"rg", "-m", "+0007", "--max-count", "10000", "x"},
               rg({"-m", "7", "--max-count", "10000", "--", "x", "."})),
        accept("rg_pattern_with_dots_inside", {"rg", "a..b"}, rg({"--", "a..b", "."})),
        accept("rg_glob_inside_project", {"rg", "-g", "src/*.rs", "x"}, rg({"-g", "src/*.rs", "--", "x", "."}))),
    CaseName{});

// The rows follow the order of the folder checks: text, form of the path, existence, containment,
// folder. "src\..\src" would lead back to src, but a parent component is refused wherever it
// stands. "out" and "project-two" pass the test by form and fail only once their links are
// resolved. The row with a NUL needs the s suffix, because a plain literal would end at the NUL
// and name the valid folder src.
INSTANTIATE_TEST_SUITE_P(
    WorkingFolders, InspectionRules,
    testing::Values(
        accept("src", {"pwd"}, {"pwd"}, "src", "/p/src"), accept("dot_slash_src", {"pwd"}, {"pwd"}, "./src", "/p/src"),
        accept("backslash_separator", {"pwd"}, {"pwd"}, ".\\src\\", "/p/src"),
        accept("dot_is_root", {"pwd"}, {"pwd"}, ".", "/p"), accept("empty_is_root", {"pwd"}, {"pwd"}, "", "/p"),
        accept("link_inside_project", {"pwd"}, {"pwd"}, "inner", "/p/src"),
        refuse("parent", {"pwd"}, t::kWorkingDirectoryOutside, "..\\x"),
        refuse("drive_root", {"pwd"}, t::kWorkingDirectoryOutside, "C:\\x"),
        refuse("drive_relative", {"pwd"}, t::kWorkingDirectoryOutside, "C:x"),
        refuse("root_separator", {"pwd"}, t::kWorkingDirectoryOutside, "\\x"),
        refuse("unix_absolute", {"pwd"}, t::kWorkingDirectoryOutside, "/etc"),
        refuse("unc_share", {"pwd"}, t::kWorkingDirectoryOutside, "\\\\server\\share"),
        refuse("forward_unc", {"pwd"}, t::kWorkingDirectoryOutside, "//server/share"),
        refuse("extended_length", {"pwd"}, t::kWorkingDirectoryOutside, "\\\\?\\C:\\x"),
        refuse("device", {"pwd"}, t::kWorkingDirectoryOutside, "\\\\.\\pipe"),
        refuse("parent_inside", {"pwd"}, t::kWorkingDirectoryOutside, "src\\..\\src"),
        refuse("link_outside", {"pwd"}, t::kResolvesOutside, "out"),
        refuse("below_link_outside", {"pwd"}, t::kResolvesOutside, "out/x"),
        refuse("sibling_with_root_prefix", {"pwd"}, t::kResolvesOutside, "project-two"),
        refuse("missing", {"pwd"}, t::kFolderMissing, "missing"), refuse("file", {"pwd"}, t::kNotAFolder, "notes.txt"),
        refuse("nul", {"pwd"}, t::kArgumentText, "src\0x"s),
        refuse("right_to_left_override", {"pwd"}, t::kArgumentText, "src\u202E"),
        refuse("zero_width", {"pwd"}, t::kArgumentText, "s\u200Brc"),
        refuse("line_feed", {"pwd"}, t::kArgumentText, "src\n"),
        refuse("not_utf8", {"pwd"}, t::kArgumentText, "src\xff")),
    CaseName{});

// Several rows sit right at a bound. "ls" with 32 flags makes 33 arguments, while "git" with 31
// makes 32 and gets as far as the allowlist. rg with 22 switches and a pattern grows from 24 to 32
// elements and passes; with 23 it reaches 33. The oversized command has 2 + 2 + 4096 + 4096 = 8196
// bytes, though no argument exceeds its own limit. The tab in a glob is caught by the general text
// check, before the rg value check is reached.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InspectionRules,
    testing::Values(
        refuse("empty_argv", {}, t::kArgumentCount),
        refuse("thirty_three_arguments", repeated({"ls"}, "-l", 32, {}), t::kArgumentCount),
        refuse("thirty_two_pass_the_bounds", repeated({"git"}, "x", 31, {}), t::kNotInAllowlist),
        accept("rg_at_the_normalized_limit", repeated({"rg"}, "-n", 22, {"x"}),
               rg(repeated({}, "-n", 22, {"--", "x", "."}))),
        refuse("rg_over_the_limit_once_normalized", repeated({"rg"}, "-n", 23, {"x"}), t::kArgumentCount),
        refuse("empty_argument", {"rg", ""}, t::kArgumentText),
        refuse("argument_too_long", {"rg", std::string(4097, 'a')}, t::kArgumentText),
        refuse("command_too_large", {"rg", "-g", std::string(4096, 'a'), std::string(4096, 'b')}, t::kCommandTooLarge),
        refuse("nul_in_argument", {"rg", "a\0b"s}, t::kArgumentText),
        refuse("bidi_in_argument", {"rg", "a\u2066b"}, t::kArgumentText),
        refuse("byte_order_mark", {"rg", "\uFEFFx"}, t::kArgumentText),
        refuse("c1_control", {"rg", "a\u0085"}, t::kArgumentText),
        refuse("tab_in_value", {"rg", "-g", "a\tb", "x"}, t::kArgumentText),
        refuse("invalid_utf8", {"rg", "\xc3("}, t::kArgumentText),
        refuse("relative_program", {"./rg", "x"}, t::kExecutablePath),
        refuse("windows_program_path", {"C:\\tools\\rg.exe", "x"}, t::kExecutablePath),
        refuse("absolute_program", {"/usr/bin/rg", "x"}, t::kExecutablePath),
        refuse("git", {"git", "status"}, t::kNotInAllowlist), refuse("only_suffix", {".exe"}, t::kNotInAllowlist),
        refuse("shell", {"sh", "-c", "rg x"}, t::kNotInAllowlist),
        refuse("com_after_exe_stays", {"rg.exe.com", "x"}, t::kNotInAllowlist),
        refuse("find", {"find", "."}, t::kNotInAllowlist), refuse("pwd_flag", {"pwd", "-L"}, t::kPwdArguments),
        refuse("ls_operand", {"ls", "-la", "src"}, t::kLsFlags), refuse("ls_long_flag", {"ls", "--all"}, t::kLsFlags),
        refuse("ls_recursive", {"ls", "-R"}, t::kLsFlags), refuse("ls_lone_dash", {"ls", "-"}, t::kLsFlags),
        refuse("ls_double_dash", {"ls", "--"}, t::kLsFlags), refuse("ls_other_flag", {"ls", "-lZ"}, t::kLsFlags),
        refuse("ls_dereference", {"ls", "-L"}, t::kLsFlags),
        refuse("rg_pattern_then_files", {"rg", "needle", "--files"}, t::kRgConflictingModes),
        refuse("rg_files_twice", {"rg", "--files", "--files"}, t::kRgConflictingModes),
        refuse("rg_files_then_operand", {"rg", "--files", "needle"}, t::kRgOperand),
        refuse("rg_second_operand", {"rg", "x", "src"}, t::kRgOperand),
        refuse("rg_parent_operand_is_an_operand", {"rg", "x", "..\\y"}, t::kRgOperand),
        refuse("rg_no_pattern", {"rg"}, t::kRgPattern), refuse("rg_only_switches", {"rg", "-n", "-i"}, t::kRgPattern),
        refuse("rg_limit_too_large", {"rg", "-m", "10001", "x"}, "The -m inspection limit is invalid."),
        refuse("rg_limit_missing", {"rg", "-m"}, "The -m inspection limit is invalid."),
        refuse("rg_limit_negative", {"rg", "--max-count", "-1", "x"}, "The --max-count inspection limit is invalid."),
        refuse("rg_limit_lone_plus", {"rg", "--max-depth", "+", "x"}, "The --max-depth inspection limit is invalid."),
        refuse("rg_limit_two_plus", {"rg", "-m", "++1", "x"}, "The -m inspection limit is invalid."),
        refuse("rg_limit_exponent", {"rg", "-m", "1e3", "x"}, "The -m inspection limit is invalid."),
        refuse("rg_limit_huge", {"rg", "-m", std::string(40, '9'), "x"}, "The -m inspection limit is invalid."),
        refuse("rg_value_missing", {"rg", "-g"}, "The -g inspection option requires one bounded value."),
        refuse("rg_value_like_option", {"rg", "-g", "-x", "y"}, "The -g inspection value is invalid."),
        refuse("rg_type_value_like_option", {"rg", "--type", "--pre", "x"}, "The --type inspection value is invalid."),
        refuse("rg_joined_value", {"rg", "--glob=*.rs", "x"}, t::kRgOption),
        refuse("rg_clustered_flags", {"rg", "-iz", "x"}, t::kRgOption),
        refuse("rg_preprocessor_after_pattern", {"rg", "x", "--pre", "sh"}, t::kRgOption),
        refuse("rg_preprocessor_joined", {"rg", "--pre=sh", "x"}, t::kRgOption),
        refuse("rg_follow_short", {"rg", "-L", "x"}, t::kRgOption),
        refuse("rg_follow_long", {"rg", "--follow", "x"}, t::kRgOption),
        refuse("rg_pattern_file_short", {"rg", "-f", "list", "x"}, t::kRgOption),
        refuse("rg_pattern_file_long", {"rg", "--file", "list"}, t::kRgOption),
        refuse("rg_ignore_file", {"rg", "--ignore-file", "y", "x"}, t::kRgOption),
        refuse("rg_abbreviated_long_flag", {"rg", "--ignore", "x"}, t::kRgOption),
        refuse("rg_upper_case_long_flag", {"rg", "--IGNORE-CASE", "x"}, t::kRgOption),
        refuse("rg_upper_case_short_flag", {"rg", "-N", "x"}, t::kRgOption),
        refuse("rg_search_zip", {"rg", "-z", "x"}, t::kRgOption),
        refuse("rg_explicit_pattern", {"rg", "-e", "x"}, t::kRgOption),
        refuse("rg_pattern_starting_with_dash", {"rg", "-needle"}, t::kRgOption),
        refuse("rg_lone_dash", {"rg", "-", "x"}, t::kRgOption),
        refuse("rg_double_dash", {"rg", "--", "x"}, t::kRgOption),
        refuse("rg_config_file", {"rg", "--config", "x"}, t::kRgOption),
        refuse("rg_glob_parent", {"rg", "-g", "../*.rs", "x"}, t::kParentPathArgument),
        refuse("rg_pattern_parent", {"rg", ".."}, t::kParentPathArgument),
        refuse("rg_pattern_parent_inside", {"rg", "a/../b"}, t::kParentPathArgument),
        refuse("rg_glob_drive", {"rg", "-g", "C:/x", "y"}, t::kAbsolutePathArgument),
        refuse("rg_file_url", {"rg", "FILE://x"}, t::kAbsolutePathArgument),
        refuse("rg_equals_drive", {"rg", "a=C:\\x"}, t::kAbsolutePathArgument),
        refuse("rg_equals_file_url", {"rg", "-g", "x=file:///etc", "y"}, t::kAbsolutePathArgument),
        refuse("rg_unc", {"rg", "\\\\server\\share\\x"}, t::kAbsolutePathArgument),
        refuse("rg_forward_unc", {"rg", "-g", "//server/share", "x"}, t::kAbsolutePathArgument)),
    CaseName{});

// Both ends of the range are accepted, and the values just beyond them, 99 and 30001, are refused.
// Zero is refused like any other short limit; it means neither the default nor no limit.
INSTANTIATE_TEST_SUITE_P(TimeLimits, InspectionRules,
                         testing::Values(timed("default", std::nullopt, {}), timed("lowest", 100, {}),
                                         timed("highest", 30000, {}), timed("too_short", 99, t::kTimeoutRange),
                                         timed("too_long", 30001, t::kTimeoutRange),
                                         timed("zero", 0, t::kTimeoutRange)),
                         CaseName{});

// Calls the bounds check directly, because no allowed program name is needed to fill exactly 8192
// bytes. The third argument brings the sum to 8193 while each one stays within 4096, so only the
// total can cause the refusal.
TEST(InspectionBounds, TotalOf8192BytesIsAcceptedAndOneMoreIsNot) {
  EXPECT_TRUE(validate_terminal_argv({std::string(4096, 'a'), std::string(4096, 'b')}));
  auto over = validate_terminal_argv({std::string(4096, 'a'), std::string(4096, 'b'), "c"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), action_texts::kCommandTooLarge);
}

// "/home/u/project-two" starts with the root's text but differs in its last component. "/home/u"
// and "/" run out of components before the root does, so a parent of the project is refused as
// well.
TEST(InspectionBounds, ContainmentComparesWholeComponents) {
  EXPECT_TRUE(check_path_within_project("/home/u/project", "/home/u/project"));
  EXPECT_TRUE(check_path_within_project("/home/u/project", "/home/u/project/src/a"));
  EXPECT_FALSE(check_path_within_project("/home/u/project", "/home/u/project-two"));
  EXPECT_FALSE(check_path_within_project("/home/u/project", "/home/u"));
  EXPECT_FALSE(check_path_within_project("/home/u/project", "/"));
}

}  // namespace
}  // namespace corvel::control
