// The end of the program ends the process trees of its running inspection and of its MCP
// server, whichever way it ends: the normal end, a fatal stop, the end after starting the
// installer (which outlives it), SIGTERM, SIGHUP, SIGINT, and SIGKILL (through the program's
// watcher). A helper program holds both, with grandchildren (one in a session of its own), and
// ends.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "os/paths.hpp"
#include "process/child.hpp"
#include "process/test_support.hpp"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using process::testing::eventually;
using process::testing::has_ended;
using process::testing::read_line;

// The parent's process id from /proc/<pid>/stat, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(line.c_str() + close + 4));  // ") S <ppid>"
}

// Every live descendant of `root`.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid > 0 && !found.contains(pid) && found.contains(parent_of(pid)) && !has_ended(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(root);
  return found;
}

// The survivors as their /proc/<pid>/stat lines and pending signals, for a failure to name what
// is left.
std::string described(const std::set<pid_t>& pids) {
  std::string text = std::to_string(pids.size()) + " processes";
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    text += "\n  " + line.substr(0, 80);
    // Its pending signals: a SIGKILL that reached it shows here until it has run to its end.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; std::getline(status, field);) {
      if (field.starts_with("SigPnd:") || field.starts_with("ShdPnd:")) text += " " + field;
    }
  }
  return text;
}

struct EndPath {
  const char* name;
  const char* how;
  int status;
  int signal = 0;  // sent instead of closing the helper's input
};

void PrintTo(const EndPath& path, std::ostream* os) { *os << path.name; }

class ProgramEnd : public ::testing::TestWithParam<EndPath> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvel-program-end-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = *os::canonicalize(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  fs::path scratch_;
};

TEST_P(ProgramEnd, EndsTheTreesOfInspectionsAndServers) {
  auto helper = process::spawn({.program = CORVEL_PROGRAM_END_HELPER,
                                .argv = {"program_end_helper", GetParam().how, scratch_.string()},
                                .env = {"PATH=/usr/bin:/bin"},
                                .stdin_mode = process::Stdio::Pipe,
                                .stderr_mode = process::Stdio::Null});
  ASSERT_TRUE(helper) << helper.error().message;
  auto input = helper->take_stdin();
  auto output = helper->take_stdout();
  ASSERT_EQ(read_line(output.get()), "ready");
  // The server's shell and its two sleeps; the inspection's helper, its three children and a
  // grandchild; the program's watcher.
  std::set<pid_t> tree;
  ASSERT_TRUE(eventually([&] { return (tree = descendants(helper->pid())).size() == 9; })) << tree.size();

  if (GetParam().signal != 0) {
    ASSERT_EQ(::kill(helper->pid(), GetParam().signal), 0);
  } else {
    input.reset();
  }
  EXPECT_EQ(helper->wait(), GetParam().status);
  const auto survivors = [&] {
    std::set<pid_t> left;
    for (pid_t pid : tree) {
      if (!has_ended(pid)) left.insert(pid);
    }
    return left;
  };
  EXPECT_TRUE(eventually([&] { return survivors().empty(); })) << described(survivors()) << " survived";
  for (pid_t pid : survivors()) ::kill(pid, SIGKILL);

  if (std::string(GetParam().how) == "installer") {
    pid_t installer = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : fs::directory_iterator(scratch_)) {
        std::ifstream file(entry.path() / "installer.pid");
        if (file >> installer) return true;
      }
      return false;
    }));
    EXPECT_FALSE(has_ended(installer)) << "the installer did not outlive the program";
    ::kill(installer, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ProgramEnd,
                         ::testing::Values(EndPath{"normal", "normal", 0}, EndPath{"fatal", "fatal", 101},
                                           EndPath{"installer", "installer", 0},
                                           EndPath{"sigterm", "signal", 128 + SIGTERM, SIGTERM},
                                           EndPath{"sighup", "signal", 128 + SIGHUP, SIGHUP},
                                           EndPath{"sigint", "signal", 128 + SIGINT, SIGINT},
                                           EndPath{"sigkill", "signal", 128 + SIGKILL, SIGKILL}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel
