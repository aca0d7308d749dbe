#pragma once
// Shared pieces of the MCP client's tests: a temporary configuration home, mcp.json written into
// it, the scripted test server and process and thread checks.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/config.hpp"
#include "mcp/registry.hpp"
#include "os/environment.hpp"
#include "os/testing/temp_folder.hpp"
#include "process/test_support.hpp"

namespace tl {
// Readable failure output for results of the client.
template <class T>
void PrintTo(const expected<T, std::string>& result, std::ostream* out) {
  if (result) {
    if constexpr (std::is_same_v<T, std::string>) {
      *out << "value \"" << result->substr(0, 300) << "\"";
    } else {
      *out << "a value";
    }
  } else {
    *out << "error \"" << result.error().substr(0, 300) << "\"";
  }
}
}  // namespace tl

namespace corvel::mcp::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class TempDir : public os::testing::TempFolder {
 public:
  TempDir() : TempFolder("corvel-mcp") {}
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using process::testing::eventually;

// Processes of the group `pgid` that are still running (zombies not counted).
inline int live_processes_in_group(pid_t pgid) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = read_file(fs::path("/proc") / entry->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(proc);
  return count;
}

inline bool process_alive(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// True once every thread of the child `pid` has ended (the child is left unreaped).
inline bool exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid;
}

// Bytes written to the standard input of `pid` that it has not read yet.
inline int queued_on_stdin(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) queued = -1;
  ::close(fd);
  return queued;
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A configuration home with its own mcp.json and an environment snapshot that points at it.
class ConfigHome {
 public:
  ConfigHome() {
    std::vector<std::string> entries;
    if (auto path = os::EnvSnapshot::capture().get("PATH")) entries.push_back("PATH=" + *path);
    entries.push_back("HOME=" + (dir_.path() / "home").string());
    entries.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
    entries.push_back("LANG=C.UTF-8");
    entries.push_back("CORVEL_NOT_INHERITED=1");
    environment_ = os::EnvSnapshot::from_entries(entries);
  }

  const fs::path& root() const { return dir_.path(); }
  const os::EnvSnapshot& environment() const { return environment_; }
  fs::path folder() const { return dir_.path() / "config" / kAppIdentifier; }

  void write_config(const Json& config) const { write_file(folder() / kConfigFileName, config.dump()); }

  // The mcp.json entry that starts the scripted server with `script` (its "log" and "pids" are
  // set to files under this home, named after `name`).
  Json scripted_entry(const std::string& name, Json script) const {
    script["log"] = log_path(name).string();
    script["pids"] = pids_path(name).string();
    const fs::path script_file = dir_.path() / (name + ".script.json");
    write_file(script_file, script.dump());
    return Json{{"command", CORVEL_NODE}, {"args", {CORVEL_SCRIPTED_SERVER, script_file.string()}}};
  }
  fs::path log_path(const std::string& name) const { return dir_.path() / (name + ".log"); }
  fs::path pids_path(const std::string& name) const { return dir_.path() / (name + ".pids"); }

  RegistryOptions options(std::chrono::milliseconds deadline,
                          std::chrono::milliseconds slice = std::chrono::milliseconds(20)) const {
    RegistryOptions options;
    options.limits.reply_deadline = deadline;
    options.limits.wait_slice = slice;
    options.environment = environment_;
    return options;
  }

 private:
  TempDir dir_;
  os::EnvSnapshot environment_;
};

}  // namespace corvel::mcp::testing
