/*
 * Runs one approved terminal action from launch to result. The project folders are checked again,
 * the child is started, and two detached threads read its output pipes while the calling thread
 * polls for exit, deadline or failure. The running action is registered in the host's action table
 * so that it can be cancelled from elsewhere; the shared cancelled flag and the child, guarded by
 * child_mutex, link the two sides. A child that was never registered is ended directly, while
 * after registration both ways out go through finish, which clears the table entry and emits the
 * status.
 */
#include "control/manager/runner.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <system_error>
#include <thread>

#include "control/rules/action_texts.hpp"
#include "control/rules/sentence.hpp"
#include "control/rules/text_rules.hpp"
#include "os/utf8.hpp"

namespace corvel::control {
namespace {

namespace fs = std::filesystem;

tl::unexpected<std::string> refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// A reader thread's one-shot channel: the thread sets the value once; the runner waits a bounded
// time for it. A thread that ends without setting it breaks the promise.
using PipeChannel = std::future<PipeOutput>;

// The thread is detached, so a read that never returns cannot hold up the runner, which waits only
// on the future. If the thread cannot be created, the system_error becomes an error result.
tl::expected<PipeChannel, std::string> start_reader(std::unique_ptr<OutputPipe> pipe) {
  std::promise<PipeOutput> sender;
  PipeChannel receiver = sender.get_future();
  try {
    std::thread([pipe = std::move(pipe), sender = std::move(sender)]() mutable {
      PipeOutput output = read_pipe_output(*pipe);
      // The output is sent before the pipe is closed, so the runner does not wait for the close.
      sender.set_value(std::move(output));
      pipe.reset();  // closes the pipe
    }).detach();
  } catch (const std::system_error& error) {
    return tl::unexpected(std::string(error.what()));
  }
  return receiver;
}

// The reader's output, or nothing-and-truncated when it has not arrived in time or never will.
PipeOutput collect_pipe_output(PipeChannel& receiver, std::chrono::milliseconds wait) {
  // wait_for on a future without shared state is undefined, hence the valid() check first.
  if (receiver.valid() && receiver.wait_for(wait) == std::future_status::ready) {
    try {
      return receiver.get();
    } catch (const std::future_error&) {
      // the reader ended without sending
    }
  }
  return PipeOutput{{}, true};
}

// Ends a started child that will not be registered, and reaps it.
void end_unregistered(RunningTerminalAction& running) {
  kill_process_tree(running);
  std::lock_guard lock(running.child_mutex);
  if (running.child) {
    running.child->reap();
    running.child.reset();
  }
}

// The folders may have changed since the approval, so they are resolved again just before launch.
// The stored root must already be in canonical form: if it now resolves elsewhere, for example
// through a link put in its place, the comparison fails and the run is refused.
tl::expected<void, std::string> recheck_project(const ApprovedTerminalAction& approved, const PathResolver& paths) {
  auto root = paths.canonicalize(approved.project_root);
  if (!root) return refuse(action_texts::kProjectUnavailable);
  if (*root != approved.project_root) return refuse(action_texts::kProjectChanged);
  auto folder = paths.canonicalize(approved.working_directory);
  if (!folder) return refuse(action_texts::kWorkingDirectoryUnavailable);
  return check_path_within_project(*root, *folder);
}

// A negative span is clamped to 0, as the cast to unsigned would otherwise turn it into a huge
// number.
std::uint64_t elapsed_ms(Instant from, Instant to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

PipeOutput read_pipe_output(OutputPipe& pipe) {
  PipeOutput output;
  std::array<char, PIPE_READ_BYTES> buffer{};
  for (;;) {
    auto count = pipe.read(buffer);
    if (!count || *count == 0) break;
    // Reading goes on after the cap is reached so that the child does not block on a full pipe.
    // With room for 10 bytes and 64 read, 10 are kept and truncated is set; output that ends
    // exactly at the cap is not marked.
    std::size_t room = MAX_PIPE_CAPTURE_BYTES - std::min(output.bytes.size(), MAX_PIPE_CAPTURE_BYTES);
    std::size_t kept = std::min(*count, room);
    output.bytes.append(buffer.data(), kept);
    if (room < *count) output.truncated = true;
  }
  return output;
}

// For C:\Windows the result is C:\Windows\System32;C:\Windows. A folder containing a semicolon is
// quoted so that it stays one entry, and one containing a quote gives an empty path.
std::string inspection_search_path(const std::string& system_root) {
  std::string system32 = system_root;
  if (!system32.empty() && system32.back() != '\\' && system32.back() != '/') system32 += '\\';
  system32 += "System32";
  std::string joined;
  for (const std::string* folder : std::array<const std::string*, 2>{&system32, &system_root}) {
    if (folder->find('"') != std::string::npos) return {};
    if (!joined.empty()) joined += ';';
    joined += folder->find(';') != std::string::npos ? "\"" + *folder + "\"" : *folder;
  }
  return joined;
}

// HOME and USERPROFILE both point at the project, so a program that looks for per-user files there
// finds the project folder instead of the user's own.
std::vector<std::string> inspection_environment(const fs::path& project_root,
                                                const std::optional<std::string>& system_root) {
  const std::string& root = project_root.native();
  std::string windows = system_root.value_or(kDefaultSystemRoot);
  return {"CORVEL_PROJECT_ROOT=" + root,
          "HOME=" + root,
          "USERPROFILE=" + root,
          "LANG=C.UTF-8",
          "LC_ALL=C.UTF-8",
          "SystemRoot=" + windows,
          "PATH=" + inspection_search_path(windows)};
}

shell::Record TerminalResult::to_json() const {
  shell::Record record = shell::Record::object();
  record["actionId"] = action_id;
  record["exitCode"] = exit_code;
  record["stdout"] = standard_output;
  record["stderr"] = standard_error;
  record["truncated"] = truncated;
  record["timedOut"] = timed_out;
  record["cancelled"] = cancelled;
  record["durationMs"] = duration_ms;
  return record;
}

tl::expected<TerminalResult, std::string> run_approved_terminal(shell::App& app, ActionHost& host,
                                                                const ApprovedTerminalAction& approved,
                                                                const RunnerOptions& options) {
  if (auto fresh = recheck_project(approved, *options.paths); !fresh) return tl::unexpected(fresh.error());

  InspectionLaunch launch{approved.program, approved.argv,
                          inspection_environment(approved.project_root, options.system_root),
                          approved.working_directory, approved.project_root};
  auto started = options.start(launch);
  if (!started) return tl::unexpected(fill(action_texts::kCouldNotStart, started.error()));

  auto running = std::make_shared<RunningTerminalAction>(approved.action_id, std::move(started->child));
  auto out = start_reader(std::move(started->standard_output));
  if (!out) {
    end_unregistered(*running);
    return tl::unexpected(fill(action_texts::kCouldNotStart, out.error()));
  }
  auto err = start_reader(std::move(started->standard_error));
  if (!err) {
    end_unregistered(*running);
    return tl::unexpected(fill(action_texts::kCouldNotStart, err.error()));
  }

  // The session may have ended while the child was starting, so the table can still refuse here.
  // The child is then killed and the refusal returned.
  tl::expected<void, std::string> registered;
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant) {
    registered = actions.start_running_terminal(session, approved.session_id, running);
  });
  if (!registered) {
    end_unregistered(*running);
    return tl::unexpected(registered.error());
  }
  auto finish = [&] {
    host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant) {
      actions.finish_running_terminal(session, approved.session_id, approved.action_id);
    });
    host.emit_status(app);
  };

  host.emit_status(app);
  const Instant start = host.now();
  // The earlier limit wins: with a 30 s timeout and 10 s of lease left, the child is stopped after
  // 10 s.
  const Instant deadline = std::min(start + approved.timeout, approved.lease_expires_at);
  bool timed_out = false;

  for (;;) {
    // A child that was already cancelled is not reported as timed out. After the kill the loop
    // carries on until try_wait sees the exit, so the output is still collected.
    if (host.now() >= deadline && !running->cancelled.load()) {
      kill_process_tree(*running);
      timed_out = true;
    }
    tl::expected<std::optional<int>, std::string> exited;
    {
      // The lock is held for the check alone and not during the sleep, so another thread can get
      // at the child between polls.
      std::lock_guard lock(running->child_mutex);
      exited = running->child->try_wait();
    }
    if (!exited) {
      kill_process_tree(*running);
      finish();
      return tl::unexpected(fill(action_texts::kCouldNotMonitor, exited.error()));
    }
    if (*exited) {
      {
        std::lock_guard lock(running->child_mutex);
        running->child->reap();
        running->child.reset();
      }
      // Each pipe gets its own wait, so this can take up to twice collect_wait if another process
      // still holds both pipes open.
      PipeOutput stdout_output = collect_pipe_output(*out, options.collect_wait);
      PipeOutput stderr_output = collect_pipe_output(*err, options.collect_wait);
      bool cancelled = running->cancelled.load();
      finish();
      TerminalResult result;
      result.action_id = approved.action_id;
      result.exit_code = **exited;
      result.standard_output = os::decode_utf8_lossy(stdout_output.bytes);
      result.standard_error = os::decode_utf8_lossy(stderr_output.bytes);
      result.truncated = stdout_output.truncated || stderr_output.truncated;
      result.timed_out = timed_out;
      // A timeout takes precedence, so a result never reports both.
      result.cancelled = cancelled && !timed_out;
      result.duration_ms = elapsed_ms(start, host.now());
      return result;
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
}

}  // namespace corvel::control
