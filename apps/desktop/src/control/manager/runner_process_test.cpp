// Real inspections in a temporary project: real pwd, ls and rg (and two helpers standing in for
// pwd and ls where a test needs to see the child's environment or a process tree), prepared,
// approved and run through the commands.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/manager/action_commands.hpp"
#include "control/manager/inspection_process.hpp"
#include "control/manager/testing/test_host.hpp"
#include "control/rules/action_texts.hpp"
#include "os/testing/temp_folder.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using corvel::control::testing::TestHost;
namespace fs = std::filesystem;
namespace t = action_texts;

// Runs inspections with real programs in a temporary project, through the same commands the
// desktop uses. In the fixture, approve prepares an action, answers its dialog and gives the id
// and token, and run redeems them, which starts the child through process_starter. Tests change
// the disk, the clock or the session between those two steps to see the run refused or stopped, or
// use use_folders to choose where programs are found. The options matter only to run, so they must
// be set before it. Process tests read pids from the output and check that the whole tree is gone.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class RealInspections : public runtime::testing::WaitsForTasks {
 protected:
  // Declared before base, which is initialized from it; members are initialized in the order of
  // their declaration.
  os::testing::TempFolder scratch{"corvel-inspect"};
  const fs::path base = scratch.path();
  fs::path root;
  shell::testing::FakeApp app;
  TestHost host;
  RunnerOptions options;

  void SetUp() override {
    // The project is a subfolder of the scratch folder, so tests can place things beside it that
    // are outside the project and still get removed with the rest.
    root = base / "project";
    fs::create_directories(root / "src");
    write_file(root / "src" / "main.rs", "fn main() { needle(); }\n");
    host.start_session("s1", root);
    use_folders(std::nullopt);
  }
  void use_folders(std::optional<std::vector<std::string>> folders) {
    options.paths = std::make_shared<FileSystemResolver>();
    // A list of folders holds the tests' helpers (or a program planted in the project).
    const auto limit = folders ? kSameBuildDataLimit : std::optional<std::size_t>(kInspectionDataLimit);
    // The fixed PATH keeps the environment of the machine running the tests out of the starter.
    options.start = process_starter(std::move(folders), os::EnvSnapshot::from_entries({"PATH=/usr/bin:/bin"}), limit);
    // Without a value the runner falls back to C:\Windows, which the environment test expects.
    options.system_root.reset();
  }
  // prepare, approve with OK, and give the token
  std::pair<std::string, std::string> approve(TerminalRequest request) {
    auto prepared = prepare_terminal(app, host, request, FileSystemResolver());
    EXPECT_TRUE(prepared) << prepared.error();
    // An empty id and token let the test go on to a refused run after the failure has been
    // recorded.
    if (!prepared) return {};
    std::string id = (*prepared)["actionId"];
    // The answer has to be queued before confirm_terminal, which asks the dialog during the call.
    app.fake_dialogs().queue_answer(true);
    auto confirmed = confirm_terminal(app, host, id);
    EXPECT_TRUE(confirmed) << confirmed.error();
    return {id, confirmed ? (*confirmed)["confirmationToken"].get<std::string>() : ""};
  }
  CommandResult run(const std::pair<std::string, std::string>& approved) {
    return run_terminal(app, host, approved.first, approved.second, options);
  }
  shell::Record run_ok(TerminalRequest request) {
    auto result = run(approve(std::move(request)));
    // EXPECT is used because ASSERT cannot leave a function that returns a value; on failure the
    // caller gets an empty record.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : shell::Record();
  }
  static std::string error_of(const CommandResult& result) {
    // A run that unexpectedly succeeds is turned into text as well, so comparing it with a refusal
    // fails and shows the answer.
    return result ? "(answered " + result->dump() + ")" : result.error();
  }
};

TEST_F(RealInspections, PwdRunsInTheApprovedFolder) {
  auto result = run_ok({{"pwd"}, "src", std::nullopt});
  EXPECT_EQ(result["stdout"], (root / "src").string() + "\n");
  EXPECT_EQ(result["exitCode"], 0);
  EXPECT_EQ(result["timedOut"], false);
  EXPECT_EQ(result["cancelled"], false);
}

TEST_F(RealInspections, LsListsTheApprovedFolder) {
  // Created in reverse order, so the expected listing depends on the sorting of ls and not on the
  // order of creation.
  write_file(root / "b.txt", "");
  write_file(root / "a.txt", "");
  auto result = run_ok({{"ls", "-1"}, std::nullopt, std::nullopt});
  EXPECT_EQ(result["stdout"], "a.txt\nb.txt\nsrc\n");
}

TEST_F(RealInspections, RgSearchesWithItsNormalizedOptions) {
  auto result = run_ok({{"rg", "-n", "needle"}, std::nullopt, std::nullopt});
  EXPECT_EQ(result["stdout"], "./src/main.rs:1:fn main() { needle(); }\n");
  EXPECT_EQ(result["exitCode"], 0);
}

TEST_F(RealInspections, TheChildSeesExactlyTheRebuiltEnvironment) {
  // The helper's folder comes first so that its pwd is found before the system's. It prints its
  // environment, one variable to a line.
  use_folders(std::vector<std::string>{CORVEL_ENV_HELPER_DIR, "/usr/bin", "/bin"});
  auto result = run_ok({{"pwd"}, "src", std::nullopt});
  // A multiset, so a variable passed twice is noticed as well as one that is missing or extra.
  std::multiset<std::string> seen;
  std::istringstream lines(result["stdout"].get<std::string>());
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  std::multiset<std::string> expected{"CORVEL_PROJECT_ROOT=" + root.string(),
                                      "HOME=" + root.string(),
                                      "USERPROFILE=" + root.string(),
                                      "LANG=C.UTF-8",
                                      "LC_ALL=C.UTF-8",
                                      "SystemRoot=C:\\Windows",
                                      "PATH=C:\\Windows\\System32;C:\\Windows"};
  EXPECT_EQ(seen, expected);
}

TEST_F(RealInspections, ALinkToAFolderOutsideTheProjectIsNotFollowed) {
  fs::create_directories(base / "outside");
  write_file(base / "outside" / "secret.txt", "needle outside\n");
  fs::create_directory_symlink(base / "outside", root / "ext");
  auto search = run_ok({{"rg", "needle"}, std::nullopt, std::nullopt});
  EXPECT_EQ(search["stdout"], "./src/main.rs:fn main() { needle(); }\n");
  // The search alone would not show whether the linked folder was walked without a match; the file
  // list shows that it was not entered.
  auto files = run_ok({{"rg", "--files"}, std::nullopt, std::nullopt});
  EXPECT_EQ(files["stdout"], "./src/main.rs\n");
}

TEST_F(RealInspections, AnRgPlantedInTheProjectIsNeverStarted) {
  write_file(root / "rg", "#!/bin/sh\necho planted\n");
  // Without execute permission the planted file could be passed over for that reason alone, and
  // the test would not show that its place in the project rules it out.
  fs::permissions(root / "rg", fs::perms::owner_all);
  // The project is put first in the search list, so the planted file would win if programs inside
  // the project were not skipped.
  use_folders(std::vector<std::string>{root.string(), "/usr/bin", "/bin"});
  auto result = run_ok({{"rg", "needle"}, std::nullopt, std::nullopt});
  EXPECT_EQ(result["stdout"], "./src/main.rs:fn main() { needle(); }\n");
}

TEST_F(RealInspections, AProgramFoundNowhereCannotStart) {
  fs::create_directories(base / "empty");
  // Preparing and approving still succeed, because the program is looked up only when the run
  // starts.
  use_folders(std::vector<std::string>{(base / "empty").string()});
  EXPECT_EQ(error_of(run(approve({{"rg", "x"}, std::nullopt, std::nullopt}))),
            "Could not start the approved command: No such file or directory");
}

// Waits (bounded) until the process is gone or a zombie.
bool process_ends(int pid) {
  // 500 tries with 10 ms between them give a process about five seconds to disappear.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
    // is sought. The state letter follows after one space, as in "12 (a) b) Z 1". A zombie counts
    // as ended, since it only waits to be reaped.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<int> pids_of(const shell::Record& result) {
  std::vector<int> pids;
  std::istringstream lines(result["stdout"].get<std::string>());
  for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
  return pids;
}

TEST_F(RealInspections, ATimeOutKillsTheWholeTree) {
  use_folders(std::vector<std::string>{CORVEL_FORK_HELPER_DIR});
  auto result = run_ok({{"ls"}, std::nullopt, 500});
  EXPECT_EQ(result["timedOut"], true);
  EXPECT_EQ(result["cancelled"], false);
  EXPECT_EQ(result["exitCode"], 137);
  EXPECT_GE(result["durationMs"].get<std::uint64_t>(), 500u);
  auto pids = pids_of(result);
  // Checks the number of pids first, since an empty list would let the loop below pass without
  // looking at any process.
  ASSERT_EQ(pids.size(), 5u) << result.dump();
  for (int pid : pids) EXPECT_TRUE(process_ends(pid)) << "process " << pid << " survived";
}

TEST_F(RealInspections, AStopDuringARunCancelsItAndEndsTheTree) {
  use_folders(std::vector<std::string>{CORVEL_FORK_HELPER_DIR});
  auto approved = approve({{"ls"}, std::nullopt, 30000});
  std::thread stopper([this] {
    // Looks for the running event every 5 ms, so that the session is not ended before the run is
    // registered.
    for (bool running = false; !running; std::this_thread::sleep_for(5ms)) {
      for (const auto& event : app.events()) running = running || event.payload["phase"] == "running";
    }
    std::this_thread::sleep_for(200ms);  // let the helper print its tree
    host.end_session();
  });
  auto result = run(approved);
  // The thread must be joined before an ASSERT can leave the test, or its destructor would
  // terminate the program.
  stopper.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_EQ((*result)["timedOut"], false);
  for (int pid : pids_of(*result)) EXPECT_TRUE(process_ends(pid)) << "process " << pid << " survived";
}

TEST_F(RealInspections, OutputBeyondTheCapIsDroppedAndACutCharacterDecoded) {
  // 200 names of 3 digits and 100 two-byte characters: 204-byte lines, 40800 bytes in all; the
  // 32768th byte is the first byte of a character.
  std::string listing;
  fs::create_directories(root / "many");
  for (int i = 0; i < 200; ++i) {
    char index[8];
    // The zero-padded number keeps the names in the same order for ls as in this loop, so listing
    // matches the real output line by line.
    std::snprintf(index, sizeof index, "%03d", i);
    std::string name = index;
    for (int k = 0; k < 100; ++k) name += "\u00E9";
    write_file(root / "many" / name, "");
    listing += name + "\n";
  }
  auto result = run_ok({{"ls"}, "many", std::nullopt});
  EXPECT_EQ(result["truncated"], true);
  // 160 full lines take 32640 bytes, which leaves 128: three digits, 62 whole characters and one
  // lone byte. That byte is the 32768th and decodes to U+FFFD, so the exact text ends at byte
  // 32767.
  EXPECT_EQ(result["stdout"], listing.substr(0, 32767) + "\uFFFD");
}

TEST_F(RealInspections, ATokenIsRefusedAfterFortyFiveSecondsAndOnSecondUse) {
  auto late = approve({{"pwd"}, std::nullopt, std::nullopt});
  // Moves the host's clock instead of waiting, to one second past the 45 that the token lives.
  host.advance(46s);
  EXPECT_EQ(error_of(run(late)), t::kCommandTexts.invalid_token);

  auto once = approve({{"pwd"}, std::nullopt, std::nullopt});
  EXPECT_TRUE(run(once));
  // The first run has claimed the action, so the same id and token no longer find anything to run.
  EXPECT_EQ(error_of(run(once)), t::kCommandTexts.not_available);
}

TEST_F(RealInspections, AProjectMovedAwayAfterApprovalIsRefused) {
  auto approved = approve({{"pwd"}, std::nullopt, std::nullopt});
  fs::rename(root, base / "moved");
  EXPECT_EQ(error_of(run(approved)), t::kProjectUnavailable);
}

TEST_F(RealInspections, AProjectLinkRepointedAfterApprovalIsRefused) {
  auto approved = approve({{"pwd"}, std::nullopt, std::nullopt});
  fs::rename(root, base / "elsewhere");
  // The old path works again and leads to the very same files, but it now resolves to another
  // folder than the approved one, and that is enough to refuse.
  fs::create_directory_symlink(base / "elsewhere", root);
  EXPECT_EQ(error_of(run(approved)), t::kProjectChanged);
}

TEST_F(RealInspections, AWorkingFolderRepointedOutsideAfterApprovalIsRefused) {
  auto approved = approve({{"pwd"}, "src", std::nullopt});
  fs::create_directories(base / "outside");
  // The name src still exists after this, so the refusal comes from where it leads and not from a
  // missing folder.
  fs::rename(root / "src", root / "src.old");
  fs::create_directory_symlink(base / "outside", root / "src");
  EXPECT_EQ(error_of(run(approved)), t::kResolvesOutside);

  // A fresh approval for a folder that exists at that moment and is deleted before the run, which
  // gives the other refusal.
  auto gone = approve({{"pwd"}, "src.old", std::nullopt});
  fs::remove_all(root / "src.old");
  EXPECT_EQ(error_of(run(gone)), t::kWorkingDirectoryUnavailable);
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // rg searches files in parallel and may print them in a different order each time, so tests
  // compare sorted lines.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The project lies inside an enclosing repository (rg takes a folder holding ".git" as one) whose
// ignore files hold lines that are not globs, and the project's own .gitconfig names an excludes
// file outside the project. rg is started with HOME at the project root, so without
// --no-ignore-global it would read that file and skip notes.txt. The project's own .gitignore
// still applies.
TEST_F(RealInspections, AnExcludesFileNamedByTheProjectsGitconfigIsNotRead) {
  fs::create_directories(base / ".git" / "info");
  // The unclosed "[" makes the line an invalid glob, so that reading the file could show up as an
  // error message.
  write_file(base / ".git" / "info" / "exclude", "parent-exclude[\n");
  write_file(base / ".ignore", "parent-ignore[\n");
  fs::create_directories(base / "outside");
  write_file(base / "outside" / "excludes", "notes.txt\nglobal-exclude[\n");
  write_file(root / ".gitconfig", "[core]\n\texcludesFile = " + (base / "outside" / "excludes").string() + "\n");
  write_file(root / "notes.txt", "needle\n");
  write_file(root / ".gitignore", "build/\n");
  fs::create_directories(root / "build");
  write_file(root / "build" / "out.txt", "needle\n");

  auto result = run_ok({{"rg", "needle"}, std::nullopt, std::nullopt});
  // notes.txt is found, so the outside excludes file had no effect; build/out.txt is absent, so
  // the project's own .gitignore did.
  EXPECT_EQ(sorted_lines(result["stdout"]),
            (std::vector<std::string>{"./notes.txt:needle", "./src/main.rs:fn main() { needle(); }"}));
  // A complaint about the excludes file would name its path or quote its broken line, so neither
  // may appear in the error output.
  const std::string errors = result["stderr"];
  EXPECT_EQ(errors.find("outside"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("global-exclude"), std::string::npos) << errors;
}

// Ignore files that rg reads from outside the project: a link in the project, or a ".git" file
// naming another folder (its "commondir" one more), whose info/exclude holds the secret. No text
// of the secret comes back; a link to an endless device ends as a failed run at the memory limit,
// long before the time limit.
struct OutsideIgnoreCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each gets
  // the scratch folder and the project root.
  void (*plant)(const fs::path& base, const fs::path& root);
  bool fails;  // ends as a failed run instead of finding the two files
};
// googletest finds this function by its name and prints the case name in messages instead of the
// raw bytes of the struct.
void PrintTo(const OutsideIgnoreCase& c, std::ostream* out) { *out << c.name; }

// The unclosed brace makes the line an invalid glob, and an error message about it would quote the
// text that must not come back.
const std::string kSecret = "password=hunter2 {unclosed\n";

const OutsideIgnoreCase kOutsideIgnoreCases[] = {
    {"ignore_linked_to_a_secret",
     [](const fs::path& base, const fs::path& root) { fs::create_symlink(base / "secret", root / ".ignore"); }, false},
    {"rgignore_linked_to_a_secret",
     [](const fs::path& base, const fs::path& root) { fs::create_symlink(base / "secret", root / ".rgignore"); },
     false},
    {"gitignore_linked_to_a_secret",
     [](const fs::path& base, const fs::path& root) {
       // rg applies .gitignore only inside a repository, so without this folder the link would not
       // be tried at all.
       fs::create_directory(root / ".git");
       fs::create_symlink(base / "secret", root / ".gitignore");
     },
     false},
    {"git_file_with_a_commondir",
     [](const fs::path& base, const fs::path& root) {
       fs::create_directories(base / "other" / "worktrees" / "w");
       fs::create_directories(base / "other" / "info");
       write_file(root / ".git", "gitdir: " + (base / "other" / "worktrees" / "w").string() + "\n");
       // Relative to other/worktrees/w, "../.." leads to other, whose info/exclude is the file
       // under test.
       write_file(base / "other" / "worktrees" / "w" / "commondir", "../..\n");
       write_file(base / "other" / "worktrees" / "w" / "gitdir", (root / ".git").string() + "\n");
       // The extra notes.txt line would hide that file if the exclude list were applied, yet the
       // test expects it to be found.
       write_file(base / "other" / "info" / "exclude", kSecret + "notes.txt\n");
     },
     false},
    {"ignore_linked_to_an_endless_device",
     [](const fs::path&, const fs::path& root) { fs::create_symlink("/dev/zero", root / ".ignore"); }, true},
};

class OutsideIgnoreFiles : public RealInspections, public ::testing::WithParamInterface<OutsideIgnoreCase> {};

TEST_P(OutsideIgnoreFiles, GiveNoTextOfTheirTarget) {
  write_file(base / "secret", kSecret);
  write_file(root / "notes.txt", "needle\n");
  GetParam().plant(base, root);

  auto result = run_ok({{"rg", "needle"}, std::nullopt, 30000});
  const std::string out = result["stdout"];
  const std::string errors = result["stderr"];
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(errors.find("hunter2"), std::string::npos) << errors;
  EXPECT_EQ(result["timedOut"], false);
  if (GetParam().fails) {
    EXPECT_NE(result["exitCode"], 0) << errors;
    // Half of the 30000 ms limit, which separates a run ended by the memory limit from one that
    // merely ran long.
    EXPECT_LT(result["durationMs"].get<std::uint64_t>(), 15000u);
  } else {
    EXPECT_EQ(result["exitCode"], 0) << errors;
    EXPECT_EQ(sorted_lines(out),
              (std::vector<std::string>{"./notes.txt:needle", "./src/main.rs:fn main() { needle(); }"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutsideIgnoreFiles, ::testing::ValuesIn(kOutsideIgnoreCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The parent's environment never reaches the child: run in a child process of the test, whose
// environment carries a ripgrep configuration that would change the output.
TEST_F(RealInspections, ARipgrepConfigOfTheParentHasNoEffect) {
  // This style starts the test program anew for the child and runs the test again from its
  // beginning, which avoids forking a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Either option would change the output: --count prints numbers instead of lines, and --follow
  // would enter the ext link and find the second needle.
  write_file(base / "rg.conf", "--count\n--follow\n");
  fs::create_directories(base / "outside");
  write_file(base / "outside" / "secret.txt", "needle\n");
  fs::create_directory_symlink(base / "outside", root / "ext");
  // The block runs in the child, so the variable never enters the test's own environment. The
  // snapshot is captured after it is set, so the starter really holds it. Failures recorded in the
  // child do not reach the parent, so the exit code carries the verdict: 0 only for the exact
  // expected output.
  EXPECT_EXIT(
      {
        ::setenv("RIPGREP_CONFIG_PATH", (base / "rg.conf").c_str(), 1);
        options.start = process_starter(std::nullopt, os::EnvSnapshot::capture());
        auto result = run(approve({{"rg", "needle"}, std::nullopt, std::nullopt}));
        std::_Exit(result && (*result)["stdout"] == "./src/main.rs:fn main() { needle(); }\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvel::control
