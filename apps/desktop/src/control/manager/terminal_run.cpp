// `run_terminal`: claims the approval and runs the inspection as one blocking job.
#include "control/manager/action_commands.hpp"
#include "control/manager/runner.hpp"
#include "runtime/runtime.hpp"

namespace corvel::control {

// `with_actions` must have called the lambda before it returns, because `claimed` is dereferenced
// straight after it.
CommandResult run_terminal(shell::App& app, ActionHost& host, const std::string& action_id,
                           const std::string& confirmation_token, const RunnerOptions& options) {
  std::optional<tl::expected<ApprovedTerminalAction, Sentence>> claimed;
  host.with_actions([&](const SessionRef* session, ActionTable& actions, Instant now) {
    claimed = actions.take_approved_terminal(session, action_id, confirmation_token, now);
  });
  if (!*claimed) return tl::unexpected(claimed->error());

  // The lambda holds references to `app`, `host` and `options`, which stay valid because `wait()`
  // keeps this call open until the job ends. The approval is moved into the job.
  auto result = runtime::run_blocking("run_terminal_worker", [&app, &host, &options, approved = std::move(**claimed)] {
                  return run_approved_terminal(app, host, approved, options);
                }).wait();
  // An empty outer result means the job itself produced nothing; the inner error below is the
  // runner's own sentence.
  if (!result) return tl::unexpected(std::string(action_texts::kCommandTexts.worker_stopped));
  if (!*result) return tl::unexpected(result->error());
  return (*result)->to_json();
}

}  // namespace corvel::control
