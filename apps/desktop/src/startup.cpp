#include "startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "control/manager.hpp"
#include "lib/context.hpp"
#include "lib/dispatch.hpp"
#include "mcp/registry.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "updates/manager.hpp"

namespace corvel {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "gen-app-context";  // at most 15 bytes

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// What the context-building thread gives back.
struct ContextJob {
  shell::AssetTable assets;
  std::optional<shell::AppContext> context;
};

shell::AppContext context_builder_thread(shell::AssetTable assets) { return build_app_context(std::move(assets)); }

void* context_thread_body(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = context_builder_thread(std::move(job->assets));
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack while this thread waits.
shell::AppContext build_context_on_thread(shell::AssetTable assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, kContextThreadName);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    end_process(101);
  }
  return std::move(*job.context);
}

}  // namespace

void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  end_process(101);
}

void answer_smoke_test() {
  const std::size_t size = std::strlen(kSmokeTestLine);
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, kSmokeTestLine, size);
  } while (written < 0 && errno == EINTR);
  if (written < 0) fatal(std::string("failed printing to stdout: ") + std::strerror(errno));
  if (static_cast<std::size_t>(written) != size) fatal("failed printing to stdout: short write");
  end_process(0);
}

void run_application() {
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin({.link_click_script = true, .opener = nullptr}))
      .plugin(shell::updater_plugin());
  builder.manage(std::make_shared<control::ControlManager>())
      .manage(std::make_shared<mcp::Registry>())
      .manage(std::make_shared<updates::UpdateManager>());
  builder.setup([](shell::App&) -> shell::SetupResult { return {}; });
  builder.invoke_handler(dispatch_command);

  shell::AppContext context = build_context_on_thread(embedded_asset_table());
  auto ran = shell::run(std::move(builder), std::move(context));
  fatal("running the application failed: " + (ran ? std::string("the event loop returned") : ran.error()));
}

}  // namespace corvel
