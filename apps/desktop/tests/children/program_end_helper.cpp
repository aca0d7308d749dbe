// Test helper: a program with a real inspection running (the forking "ls" stand-in, which starts
// grandchildren) and a real MCP server (a shell with two children of its own, one of them in a
// session of its own), its end prepared as the program's is. It prints "ready" once the
// inspection runs; when its standard input ends, it ends the way its first argument says,
// through the program's own end paths:
//   normal     the normal end (status 0);
//   fatal      a fatal stop (status 101);
//   installer  the end after starting the installer (status 0); the installer, a script that
//              writes its process id to "installer.pid" in the folder of its private copy and then
//              waits, must outlive the program;
//   signal     nothing: the test ends it with a signal.
// The second argument is a scratch folder: the project and the installer's temporary folder.
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "context_thread.hpp"
#include "control/manager/action_commands.hpp"
#include "control/manager/inspection_process.hpp"
#include "control/manager/runner.hpp"
#include "control/manager/testing/test_host.hpp"
#include "mcp/server.hpp"
#include "process/program_end.hpp"
#include "shell/testing/fake_app.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace corvel;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string how = argv[1];
  const fs::path scratch = argv[2];
  const auto env = os::EnvSnapshot::from_entries({"PATH=/usr/bin:/bin"});
  process::prepare_program_end();

  mcp::ServerConfig config;
  config.command = "/bin/sh";
  config.args = {"-c", "sleep 600 & setsid sleep 600 & wait"};
  auto server = mcp::McpServer::start(config, env, {});
  if (!server) return 3;

  shell::testing::FakeApp app;
  control::testing::TestHost host;
  host.start_session("s1", scratch);
  control::RunnerOptions options;
  options.paths = std::make_shared<control::FileSystemResolver>();
  options.start =
      control::process_starter(std::vector<std::string>{CORVEL_FORK_HELPER_DIR}, env, control::kSameBuildDataLimit);
  auto prepared = control::prepare_terminal(app, host, {{"ls"}, std::nullopt, 30000}, control::FileSystemResolver());
  if (!prepared) return 4;
  const std::string id = (*prepared)["actionId"];
  app.fake_dialogs().queue_answer(true);
  auto confirmed = control::confirm_terminal(app, host, id);
  if (!confirmed) return 5;
  const std::string token = (*confirmed)["confirmationToken"];
  std::thread([&] { (void)control::run_terminal(app, host, id, token, options); }).detach();
  for (bool running = false; !running; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    for (const auto& event : app.events()) running = running || event.payload["phase"] == "running";
  }
  std::printf("ready\n");
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
  }
  if (how == "fatal") fatal("stopped for the test");
  if (how == "installer") {
    updater::Options settings;
    settings.temp_root = scratch;
    auto updater = updater::Updater::build({{"endpoints", {"https://updates.test/latest.json"}}, {"pubkey", "unused"}},
                                           "0.5.0", settings);
    if (!updater) return 6;
    const std::string script = "#!/bin/sh\necho $$ > \"${0%/*}/installer.pid\"\nexec sleep 600\n";
    (void)updater->install_update(updater::Update{}, std::vector<std::uint8_t>(script.begin(), script.end()));
    return 7;  // not reached: the installer's start ends the program
  }
  end_process(0);
}
