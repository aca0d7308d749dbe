#include "lib/dispatch.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "control/manager/commands.hpp"
#include "control/rules/request_readers.hpp"
#include "lib/links.hpp"
#include "mcp/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/args.hpp"
#include "updates/commands.hpp"

namespace corvel {
namespace {

using shell::App;
using shell::Invocation;
using shell::Record;

enum class Runs { inline_, task };

// A body reads its keys (through `arg`) in the listed order, then runs. The keys `app`
// and `manager` are always filled here, never from the page.
using Body = CommandResult (*)(const Invocation&, App&);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

control::ControlManager& control_manager(App& app) { return app.managed().get<control::ControlManager>(); }
updates::UpdateManager& update_manager(App& app) { return app.managed().get<updates::UpdateManager>(); }

// Reads one key or ends the body with the shell's refusal.
#define CORVEL_TAKE(var, expr)                                  \
  auto var##_taken = (expr);                                    \
  if (!var##_taken) return tl::unexpected(var##_taken.error()); \
  auto& var = *var##_taken

// One key read by one of the shell's readers (`shell::take_*`), refused in the name of the command
// called: the row's name, which the call carries.
template <auto Take>
auto arg(const Invocation& call, std::string_view key) {
  return Take(call, call.command(), key);
}

CommandResult terminal_request_of(const Invocation& call, App& app) {
  CORVEL_TAKE(raw, arg<shell::take_present>(call, "request"));
  auto request = control::read_terminal_request(*raw);
  if (!request) return tl::unexpected(shell::invalid_args("request", call.command(), request.error()));
  return control::desktop_control_prepare_terminal(app, control_manager(app), std::move(*request));
}

CommandResult visual_request_of(const Invocation& call, App& app) {
  CORVEL_TAKE(raw, arg<shell::take_present>(call, "request"));
  auto request = control::read_visual_request(*raw);
  if (!request) return tl::unexpected(shell::invalid_args("request", call.command(), request.error()));
  return control::desktop_control_prepare_visual(app, control_manager(app), std::move(*request));
}

constexpr std::array<Command, 24> kCommands{{
    {"is_desktop", Runs::inline_, [](const Invocation&, App&) -> CommandResult { return Record(true); }},
    {"open_external_url", Runs::inline_,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(url, arg<shell::take_string>(call, "url"));
       auto opened = open_external_url(app, url);
       if (!opened) return tl::unexpected(opened.error());
       return Record(nullptr);
     }},
    {"desktop_update_capabilities", Runs::inline_,
     [](const Invocation&, App& app) { return updates::desktop_update_capabilities(app); }},
    {"desktop_update_check", Runs::task,
     [](const Invocation&, App& app) { return updates::desktop_update_check(app, update_manager(app)); }},
    {"desktop_update_install", Runs::task,
     [](const Invocation&, App& app) { return updates::desktop_update_install(app, update_manager(app)); }},
    {"desktop_control_start", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(lease, arg<shell::take_optional_u64>(call, "leaseSeconds"));
       return control::desktop_control_start(app, control_manager(app), lease);
     }},
    {"desktop_control_stop", Runs::inline_,
     [](const Invocation&, App& app) { return control::desktop_control_stop(app, control_manager(app)); }},
    {"desktop_control_status", Runs::inline_,
     [](const Invocation&, App& app) { return control::desktop_control_status(app, control_manager(app)); }},
    {"desktop_control_permissions", Runs::inline_,
     [](const Invocation&, App&) { return control::desktop_control_permissions(); }},
    {"desktop_control_request_screen_permission", Runs::task,
     [](const Invocation&, App& app) {
       return control::desktop_control_request_screen_permission(control_manager(app));
     }},
    {"desktop_control_request_input_permission", Runs::task,
     [](const Invocation&, App& app) {
       return control::desktop_control_request_input_permission(control_manager(app));
     }},
    {"desktop_control_screen_metadata", Runs::inline_,
     [](const Invocation&, App& app) { return control::desktop_control_screen_metadata(control_manager(app)); }},
    {"desktop_control_prepare_terminal", Runs::inline_,
     [](const Invocation& call, App& app) { return terminal_request_of(call, app); }},
    {"desktop_control_confirm_terminal", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(id, arg<shell::take_string>(call, "actionId"));
       return control::desktop_control_confirm_terminal(app, control_manager(app), id);
     }},
    {"desktop_control_run_terminal", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(id, arg<shell::take_string>(call, "actionId"));
       CORVEL_TAKE(token, arg<shell::take_string>(call, "confirmationToken"));
       return control::desktop_control_run_terminal(app, control_manager(app), id, token);
     }},
    {"desktop_control_prepare_visual", Runs::inline_,
     [](const Invocation& call, App& app) { return visual_request_of(call, app); }},
    {"desktop_control_confirm_visual", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(id, arg<shell::take_string>(call, "actionId"));
       return control::desktop_control_confirm_visual(app, control_manager(app), id);
     }},
    {"desktop_control_run_visual", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(id, arg<shell::take_string>(call, "actionId"));
       CORVEL_TAKE(token, arg<shell::take_string>(call, "confirmationToken"));
       return control::desktop_control_run_visual(app, control_manager(app), id, token);
     }},
    {"mcp_servers", Runs::task, [](const Invocation&, App& app) { return mcp::mcp_servers(app); }},
    {"mcp_config_path", Runs::task, [](const Invocation&, App& app) { return mcp::mcp_config_path(app); }},
    {"mcp_connect", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(name, arg<shell::take_string>(call, "name"));
       return mcp::mcp_connect(app, name);
     }},
    {"mcp_disconnect", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(name, arg<shell::take_string>(call, "name"));
       return mcp::mcp_disconnect(app, name);
     }},
    {"mcp_tools", Runs::task, [](const Invocation&, App& app) { return mcp::mcp_tools(app); }},
    {"mcp_call", Runs::task,
     [](const Invocation& call, App& app) -> CommandResult {
       CORVEL_TAKE(name, arg<shell::take_string>(call, "name"));
       CORVEL_TAKE(args, arg<shell::take_any>(call, "args"));
       return mcp::mcp_call(app, name, std::move(args));
     }},
}};

#undef CORVEL_TAKE

void answer(Invocation& call, CommandResult result) {
  if (result) {
    call.resolve(std::move(*result));
  } else {
    call.reject_with_text(result.error());
  }
}

}  // namespace

bool dispatch_command(Invocation& call, App& app) {
  const Command* command = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == call.command()) {
      command = &candidate;
      break;
    }
  }
  if (command == nullptr) return false;

  if (command->runs == Runs::inline_) {
    answer(call, command->body(call, app));
    return true;
  }
  auto owned = std::make_shared<Invocation>(std::move(call));
  auto started =
      runtime::spawn_command_task([owned, body = command->body, &app] { answer(*owned, body(*owned, app)); });
  if (!started) owned->reject_with_text(started.error());
  return true;
}

}  // namespace corvel
