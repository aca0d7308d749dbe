// What the program's children inherit: an inspection, an MCP server and the installer, each
// started by its own subsystem as in the program, list their own descriptors. Descriptors the
// test process holds open without close-on-exec (as a launcher or a library may leave them)
// never reach them: each child has exactly its three standard streams, and the installer the lock
// of its update folder beside them.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/manager/action_commands.hpp"
#include "control/manager/inspection_process.hpp"
#include "control/manager/runner.hpp"
#include "control/manager/testing/test_host.hpp"
#include "mcp/server.hpp"
#include "os/testing/temp_folder.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"
#include "updater/updater.hpp"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using Descriptors = std::vector<std::string>;

// A copy of the helper under `name` in `folder`, so each case has the helper to itself.
fs::path copy_helper(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::copy_file(CORVEL_DESCRIPTOR_HELPER, folder / name, fs::copy_options::overwrite_existing);
  return folder / name;
}

Descriptors descriptors_in(const std::string& line) {
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return {"(not the helper's line) " + line};
  return reply["result"]["descriptors"].get<Descriptors>();
}

// An approved inspection run by the runner: the helper found as "ls" in the only search folder.
Descriptors from_inspection(const fs::path& scratch) {
  const fs::path root = scratch / "project";
  fs::create_directories(root);
  copy_helper(scratch / "bin", "ls");
  shell::testing::FakeApp app;
  control::testing::TestHost host;
  host.start_session("s1", root);
  control::RunnerOptions options;
  options.paths = std::make_shared<control::FileSystemResolver>();
  options.start =
      control::process_starter(std::vector<std::string>{(scratch / "bin").string()},
                               os::EnvSnapshot::from_entries({"PATH=/usr/bin:/bin"}), control::kSameBuildDataLimit);
  const Descriptors listed = [&]() -> Descriptors {
    auto prepared =
        control::prepare_terminal(app, host, {{"ls"}, std::nullopt, std::nullopt}, control::FileSystemResolver());
    if (!prepared) return {"prepare: " + prepared.error()};
    const std::string id = (*prepared)["actionId"];
    app.fake_dialogs().queue_answer(true);
    auto confirmed = control::confirm_terminal(app, host, id);
    if (!confirmed) return {"confirm: " + confirmed.error()};
    auto result = control::run_terminal(app, host, id, (*confirmed)["confirmationToken"], options);
    if (!result) return {"run: " + result.error()};
    return descriptors_in((*result)["stdout"].get<std::string>());
  }();
  // The commands' jobs used the application and host above.
  if (!runtime::testing::wait_for_tasks()) return {"the commands' jobs still ran a minute later"};
  return listed;
}

// An MCP server: the helper's line is the reply to the first request.
Descriptors from_mcp_server(const fs::path& scratch) {
  mcp::ServerConfig config;
  config.command = copy_helper(scratch / "server", "server").string();
  auto server = mcp::McpServer::start(config, os::EnvSnapshot::from_entries({"PATH=/usr/bin:/bin"}), {});
  if (!server) return {"start: " + server.error()};
  auto reply = (*server)->request("initialize", mcp::Json::object());
  (*server)->stop();
  if (!reply) return {"initialize: " + reply.error()};
  return (*reply)["descriptors"].get<Descriptors>();
}

// The installer started by the updater from a verified package (here, the helper's bytes); it
// writes its list beside its private copy. Its folder's lock file is named "its folder's lock".
Descriptors from_installer(const fs::path& scratch) {
  std::ifstream helper(CORVEL_DESCRIPTOR_HELPER, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(helper)), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> package(bytes.begin(), bytes.end());
  updater::Options options;
  options.temp_root = scratch / "tmp";
  fs::create_directories(options.temp_root);
  options.exit = [](int) {};
  auto built = updater::Updater::build({{"endpoints", {"https://updates.test/latest.json"}}, {"pubkey", "unused"}},
                                       "0.5.0", options);
  if (!built) return {"build: " + built.error().message};
  if (auto installed = built->install_update(updater::Update{}, package); !installed) {
    return {"install: " + installed.error().message};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(options.temp_root)) {
      std::ifstream list(entry.path() / "descriptors");
      std::string line;
      if (!std::getline(list, line)) continue;
      Descriptors found = descriptors_in(line);
      for (auto& descriptor : found) {
        const std::string lock = (entry.path() / "corvel-update.lock").string();
        if (descriptor.ends_with(" " + lock))
          descriptor.replace(descriptor.size() - lock.size(), lock.size(), "its folder's lock");
      }
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {"the installer wrote no list"};
}

struct ChildKind {
  const char* name;
  std::function<Descriptors(const fs::path&)> start;
  Descriptors expected;
};

void PrintTo(const ChildKind& kind, std::ostream* os) { *os << kind.name; }

class ChildDescriptors : public ::testing::TestWithParam<ChildKind> {
 protected:
  void SetUp() override {
    leftover_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leftover_, 3);
    ASSERT_EQ(::pipe(inheritable_), 0);
  }
  void TearDown() override {
    ::close(leftover_);
    ::close(inheritable_[0]);
    ::close(inheritable_[1]);
  }
  os::testing::TempFolder folder_{"corvel-descriptors"};
  const fs::path scratch_ = folder_.path();
  int leftover_{-1};
  int inheritable_[2]{-1, -1};
};

TEST_P(ChildDescriptors, OnlyTheirOwnDescriptorsReachTheChild) {
  EXPECT_EQ(GetParam().start(scratch_), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChildDescriptors,
    ::testing::Values(
        ChildKind{"inspection", from_inspection, {"0 /dev/null", "1 pipe", "2 pipe"}},
        ChildKind{"mcp_server", from_mcp_server, {"0 pipe", "1 pipe", "2 /dev/null"}},
        ChildKind{"installer", from_installer, {"0 /dev/null", "1 /dev/null", "2 /dev/null", "3 its folder's lock"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvel
