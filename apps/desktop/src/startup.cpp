/*
 * Ends the process after a fixed output line, or assembles the application and runs its window.
 * For the run, plug-ins, shared managers and the command handler go into a builder first, then the
 * context is built, and both are moved into the shell. Neither function returns to its caller.
 */
#include "startup.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "context_thread.hpp"
#include "control/manager/manager.hpp"
#include "lib/context.hpp"
#include "lib/dispatch.hpp"
#include "mcp/registry.hpp"
#include "os/standard_output.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "updates/manager.hpp"
#include "updates/plugin.hpp"

namespace corvel {

void answer_smoke_test() {
  const std::size_t size = std::strlen(kSmokeTestLine);
  auto written = os::write_standard_output(kSmokeTestLine);
  if (!written) fatal("failed printing to stdout: " + written.error().message);
  // A short write counts as a failure too, so exit code 0 means the whole line was written.
  if (*written != size) fatal("failed printing to stdout: short write");
  end_process(0);
}

void run_application() {
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin({.link_click_script = true, .opener = nullptr}))
      .plugin(shell::updater_plugin({.register_state = [](shell::StateMap& plugins, const shell::UpdaterSettings&) {
        // Registered with default options; build_updater later finds this object by its type and
        // reads the settings from the application context.
        plugins.put(std::make_shared<updates::UpdaterPlugin>());
      }}));
  builder.manage(std::make_shared<control::ControlManager>())
      .manage(std::make_shared<mcp::Registry>())
      .manage(std::make_shared<updates::UpdateManager>());
  builder.setup([](shell::App&) -> shell::SetupResult { return {}; });
  builder.invoke_handler(dispatch_command);
  builder.link_command("open_external_url");

  shell::AppContext context = build_context_on_thread(embedded_asset_table(), context_builder_thread);
  auto ran = shell::run(std::move(builder), std::move(context));
  // Reached once the shell returns, which is fatal even without an error, because the function
  // must not return.
  fatal("running the application failed: " + (ran ? std::string("the event loop returned") : ran.error()));
}

}  // namespace corvel
