/*
 * Turns an inspection launch into a running child process and hands it back behind the runner's
 * interfaces. The function made by process_starter resolves the program, spawns it, and wraps the
 * process in a ProcessChild and its two output streams in ChildPipes. A failure at any of these
 * steps comes back as the message text alone. default_runner_options builds one shared set of
 * options around such a starter.
 */
#include "control/manager/inspection_process.hpp"

#include "process/child.hpp"
#include "process/pipe_io.hpp"
#include "process/resolver.hpp"

namespace corvel::control {
namespace {

class ProcessChild final : public ChildControl {
 public:
  explicit ProcessChild(process::Child child) : child_(std::move(child)) {}
  tl::expected<std::optional<int>, std::string> try_wait() override {
    auto exited = child_.try_wait();
    if (!exited) return tl::unexpected(exited.error().message);
    return *exited;
  }
  void kill_tree() override { child_.kill_tree(); }
  // The result of the wait is dropped, so a caller that wants the exit code has to get it from
  // `try_wait`.
  void reap() override { (void)child_.wait(); }

 private:
  process::Child child_;
};

// A pipe end read until its end; the stop signal is never raised, so a reader whose pipe a
// left-over descendant keeps open finishes only when that descendant closes it.
class ChildPipe final : public OutputPipe {
 public:
  ChildPipe(os::UniqueFd fd, std::shared_ptr<process::StopSignal> never)
      : fd_(std::move(fd)), never_(std::move(never)) {}
  tl::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    auto count = process::read_some(fd_.get(), buffer, *never_);
    if (!count) return tl::unexpected(count.error().message);
    return *count;
  }

 private:
  os::UniqueFd fd_;
  std::shared_ptr<process::StopSignal> never_;
};

// Returns the value of the first matching NAME=value entry. The length test keeps the index in
// range, and the check for '=' stops PATH from matching an entry such as PATHEXT=x. A missing name
// and an empty value both give an empty string.
std::string value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

}  // namespace

InspectionStarter process_starter(std::optional<std::vector<std::string>> search_folders, os::EnvSnapshot own_env,
                                  std::optional<std::size_t> data_limit) {
  // The settings are captured by value because the returned function outlives this call and may
  // run many times.
  return [search_folders = std::move(search_folders), own_env = std::move(own_env),
          data_limit](const InspectionLaunch& launch) -> tl::expected<StartedInspection, std::string> {
    process::ProgramResolver resolver;
    // The default search uses the PATH the child will receive, not the one this process runs with;
    // `own_env` is passed separately.
    resolver.folders = search_folders ? *search_folders
                                      : process::default_search_folders(value_of(launch.environment, "PATH"), own_env);
    resolver.skip = process::skip_inside(launch.project_root.native());
    auto program = resolver.resolve(launch.program);
    if (!program) return tl::unexpected(program.error().message);

    // Created before the spawn, so a failure here returns with no child process to clean up.
    auto never = process::StopSignal::create();
    if (!never) return tl::unexpected(never.error().message);

    process::SpawnOptions options;
    options.program = *program;
    options.argv = launch.argv;
    options.env = launch.environment;
    options.cwd = launch.working_directory.native();
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Pipe;
    options.stderr_mode = process::Stdio::Pipe;
    options.data_limit = data_limit;
    auto child = process::spawn(options);
    if (!child) return tl::unexpected(child.error().message);

    StartedInspection started;
    // Both pipes must be taken before the child is moved into its ProcessChild below. They share
    // one stop signal, and each keeps it alive for as long as it may read.
    started.standard_output = std::make_unique<ChildPipe>(child->take_stdout(), *never);
    started.standard_error = std::make_unique<ChildPipe>(child->take_stderr(), *never);
    started.child = std::make_unique<ProcessChild>(std::move(*child));
    return started;
  };
}

const RunnerOptions& default_runner_options() {
  // Built on the first call and then shared; initialisation of a local static is thread-safe.
  // Later calls return the same object, so SystemRoot is looked up only once.
  static const RunnerOptions options = [] {
    const os::EnvSnapshot& own_env = os::EnvSnapshot::process();
    RunnerOptions o;
    o.paths = std::make_shared<FileSystemResolver>();
    o.start = process_starter(std::nullopt, own_env);
    o.system_root = own_env.get("SystemRoot");
    return o;
  }();
  return options;
}

}  // namespace corvel::control
