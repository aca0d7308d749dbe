#pragma once
// Running an approved inspection: the project is examined again, the program starts in the
// approved folder with a cleared and rebuilt environment, both output streams are captured up
// to a cap by one reader thread each, the exit is polled, and the time limit and the session's
// lease end the whole process tree.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "control/manager/action_host.hpp"
#include "control/manager/actions.hpp"
#include "control/manager/running_action.hpp"
#include "control/rules/inspection_rules.hpp"
#include "shell/app.hpp"

namespace corvel::control {

inline constexpr std::size_t MAX_PIPE_CAPTURE_BYTES = 32768;
inline constexpr std::size_t PIPE_READ_BYTES = 8192;
inline constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds OUTPUT_COLLECT_WAIT{1000};
inline constexpr const char* kDefaultSystemRoot = "C:\\Windows";

// One end of an output pipe of the child, read by its reader thread.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Up to `buffer.size()` bytes: the count read, 0 at the end of the data, or a failure.
  virtual tl::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// What one reader hands back: at most MAX_PIPE_CAPTURE_BYTES, and whether output was dropped.
struct PipeOutput {
  std::string bytes;
  bool truncated{false};
};

// Reads the pipe to its end, keeping the first MAX_PIPE_CAPTURE_BYTES and draining the rest so
// the child never blocks on a full pipe. A read failure ends the reading without marking
// truncation.
PipeOutput read_pipe_output(OutputPipe& pipe);

// The child as it is started.
struct InspectionLaunch {
  std::string program;                      // the bare name: "pwd", "ls" or "rg"
  std::vector<std::string> argv;            // the normalized argv, program name first
  std::vector<std::string> environment;     // "NAME=value", the child's whole environment
  std::filesystem::path working_directory;  // the approved folder
  std::filesystem::path project_root;       // programs found inside it are not started
};

struct StartedInspection {
  std::unique_ptr<ChildControl> child;
  std::unique_ptr<OutputPipe> standard_output;
  std::unique_ptr<OutputPipe> standard_error;
};

// Starts the child, or gives the system's description of the failure.
using InspectionStarter = std::function<tl::expected<StartedInspection, std::string>(const InspectionLaunch&)>;

struct RunnerOptions {
  std::shared_ptr<const PathResolver> paths;  // the re-check's canonical forms
  InspectionStarter start;
  std::optional<std::string> system_root;  // the desktop program's own SystemRoot value
  std::chrono::milliseconds poll_interval{EXIT_POLL_INTERVAL};
  std::chrono::milliseconds collect_wait{OUTPUT_COLLECT_WAIT};
};

// The program's own settings: the real file system, real child processes found by the default
// search order, and SystemRoot from the program's environment.
const RunnerOptions& default_runner_options();

// "<SystemRoot>\System32;<SystemRoot>" by the Windows search-path rules: a folder holding ";"
// is quoted, and one holding a double quote makes the whole value empty.
std::string inspection_search_path(const std::string& system_root);

// The child's whole environment: CORVEL_PROJECT_ROOT, HOME, USERPROFILE, LANG, LC_ALL,
// SystemRoot and PATH.
std::vector<std::string> inspection_environment(const std::filesystem::path& project_root,
                                                const std::optional<std::string>& system_root);

struct TerminalResult {
  std::string action_id;
  int exit_code{0};
  std::string standard_output;  // decoded, each invalid sequence as U+FFFD
  std::string standard_error;
  bool truncated{false};
  bool timed_out{false};
  bool cancelled{false};
  std::uint64_t duration_ms{0};

  shell::Record to_json() const;
};

// The run of one claimed inspection; blocks until the program has ended.
tl::expected<TerminalResult, std::string> run_approved_terminal(shell::App& app, ActionHost& host,
                                                                const ApprovedTerminalAction& approved,
                                                                const RunnerOptions& options);

}  // namespace corvel::control
