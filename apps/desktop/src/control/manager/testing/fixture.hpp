#pragma once
// Shared pieces of the desktop-control tests: a keep-awake backend double, a counting random
// source, a temporary project tree, and an application whose dispatcher has a ControlManager
// on a manual clock registered.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/manager/manager.hpp"
#include "control/manager/testing/manual_clock.hpp"
#include "control/rules/texts.hpp"
#include "keepawake/backend.hpp"
#include "lib/dispatch.hpp"
#include "mcp/registry.hpp"
#include "os/testing/temp_folder.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/testing/fake_app.hpp"
#include "updates/manager.hpp"

namespace corvel::control::testing {

// What the backend double does when asked for the request.
enum class BackendMode { accept, refuse, late, die };

// Counts what the sessions' backends did; shared by every backend one factory makes.
struct BackendLog {
  std::atomic<int> made{0};
  std::atomic<int> granted{0};
  std::atomic<int> released{0};
  std::atomic<int> destroyed{0};  // the last step of a keep-awake thread that made a backend
  std::atomic<BackendMode> mode{BackendMode::accept};
  std::chrono::milliseconds late_by{0};

  int held() const { return granted - released; }
};

class DoubleBackend final : public keepawake::KeepAwakeBackend {
 public:
  explicit DoubleBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) { ++log_->made; }
  ~DoubleBackend() override { ++log_->destroyed; }
  bool acquire() override {
    switch (log_->mode.load()) {
      case BackendMode::refuse:
        return false;
      case BackendMode::die:
        throw std::runtime_error("keep-awake backend died");
      case BackendMode::late:
        std::this_thread::sleep_for(log_->late_by);
        break;
      case BackendMode::accept:
        break;
    }
    ++log_->granted;
    return true;
  }
  void release() override { ++log_->released; }

 private:
  std::shared_ptr<BackendLog> log_;
};

inline keepawake::BackendFactory double_backend(std::shared_ptr<BackendLog> log) {
  return [log] { return std::make_unique<DoubleBackend>(log); };
}

// Bytes 0, 1, 2, ... so that ids are predictable: the first id is 000102...1f.
inline RandomSource counting_random() {
  auto next = std::make_shared<std::atomic<unsigned>>(0);
  return [next](std::span<std::byte> bytes) -> tl::expected<void, os::Error> {
    for (auto& byte : bytes) byte = static_cast<std::byte>(next->fetch_add(1));
    return {};
  };
}

// An environment snapshot of NAME -> value pairs.
inline os::EnvSnapshot environment_of(const std::map<std::string, std::string>& values) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
  return os::EnvSnapshot::from_entries(entries);
}

// A temporary folder removed at the end of the test.
class TempTree {
 public:
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder(const std::string& relative) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path file(const std::string& relative) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
    return path;
  }
  std::filesystem::path link(const std::string& relative, const std::filesystem::path& target) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_directory_symlink(target, path);
    return path;
  }

 private:
  os::testing::TempFolder folder_{"corvel-control"};
  const std::filesystem::path& root_ = folder_.path();
};

// The application with the three shared objects registered, the ControlManager on a manual
// clock with the backend double, and a dispatcher call that waits for its answer.
class ControlApp {
 public:
  explicit ControlApp(std::map<std::string, std::string> environment = {},
                      std::chrono::milliseconds watcher_interval = std::chrono::milliseconds(250))
      : clock(std::make_shared<ManualClock>()), log(std::make_shared<BackendLog>()), interval_(watcher_interval) {
    ControlOptions options;
    options.clock = clock;
    options.random = counting_random();
    options.keep_awake_backend = double_backend(log);
    options.keep_awake_wait = std::chrono::milliseconds(2000);
    options.watcher_interval = watcher_interval;
    options.watcher_pause = [clock = clock](std::chrono::milliseconds pause) { clock->sleep_for(pause); };
    options.environment = environment_of(environment);
    manager = std::make_shared<ControlManager>(std::move(options));
    app().managed().put(manager);
    app().managed().put(std::make_shared<mcp::Registry>());
    app().managed().put(std::make_shared<updates::UpdateManager>());
  }
  // Ends the session and lets every watcher see it, then waits for every task and job its calls
  // started, so that neither outlives the application.
  ~ControlApp() {
    manager->end_session(texts::kPhaseStopped, texts::kMessageStopped);
    while (manager->running_watchers() > 0) {
      clock->advance(interval_);
      std::this_thread::yield();
    }
    EXPECT_TRUE(runtime::testing::wait_for_tasks());
  }

  shell::testing::FakeApp& app() { return fake_; }
  // Makes the application answer folder pickers through `dialogs` instead of its fake queue.
  void use_dialogs(shell::Dialogs* dialogs) { fake_.dialogs_override = dialogs; }

  // Dispatches one call and waits for its answer (the call must be one of the 24 commands).
  shell::Answer call(const std::string& name, shell::Json args = shell::Json::object()) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Invocation invocation(name, std::move(args),
                                 [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(invocation, app())) << name;
    return future.get();
  }

  std::vector<shell::testing::EmittedEvent> events() const { return fake_.events(); }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<BackendLog> log;
  std::shared_ptr<ControlManager> manager;

 private:
  struct App final : shell::testing::FakeApp {
    shell::Dialogs* dialogs_override{nullptr};
    shell::Dialogs& dialogs() override { return dialogs_override ? *dialogs_override : FakeApp::dialogs(); }
  };
  std::chrono::milliseconds interval_;
  App fake_;
};

}  // namespace corvel::control::testing
