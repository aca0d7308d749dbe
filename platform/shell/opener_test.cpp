// The GIO link opener against a throw-away default handler: a .desktop file and mimeapps.list
// in temporary XDG folders, used by a child process (shell_opener_probe) started with that
// environment, so this process never changes its own.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a separate probe program on a URL and checks both what the probe reports and what a
// recording script, registered as the default handler, receives. SetUp builds the handler files
// under a temporary root, and run_probe points the child's XDG variables at them and collects its
// output and exit status. The script leaves its argument in a file under the same root, which
// received() polls for, because the handler may still be running after the probe has exited.
struct Probe {
  int status;
  std::string output;
};

class OpenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "empty");
    // The script writes to received.tmp and then renames it, so once "received" exists it already
    // holds the whole URL and the polling reader cannot see a partial one.
    write(root_ / "record.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (root_ / "received.tmp").string() +
                                   "\" && mv \"" + (root_ / "received.tmp").string() + "\" \"" +
                                   (root_ / "received").string() + "\"\n");
    fs::permissions(root_ / "record.sh", fs::perms::owner_all);
    // %u in the Exec line becomes the URL, which the script sees as $1.
    write(root_ / "data/applications/corvel-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root_ / "record.sh").string() +
              " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n");
    write(root_ / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/https=corvel-recorder.desktop\n"
          "x-scheme-handler/http=corvel-recorder.desktop\nx-scheme-handler/mailto=corvel-recorder.desktop\n");
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  Probe run_probe(const std::string& url) {
    // This list is the child's whole environment; the system-wide XDG folders point at an empty
    // one, so handlers installed on the machine cannot be picked.
    std::vector<std::string> env = {
        "HOME=" + root_.string(),
        "PATH=/usr/bin:/bin",
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_DIRS=" + (root_ / "empty").string(),
        "XDG_CONFIG_DIRS=" + (root_ / "empty").string(),
        "XDG_CURRENT_DESKTOP=",
    };
    std::vector<char*> envp;
    // The pointers refer into the strings of env, which must stay unchanged until the spawn; the
    // null entry ends the array.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = OPENER_PROBE;
    std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop below, or read would never
    // report end of file.
    close(out[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, distinct from any exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  // The URL the handler received, once it has written it (the launch does not wait for it).
  std::optional<std::string> received() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(root_ / "received")) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::yield();
    }
    std::ifstream in(root_ / "received");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  corvel::os::testing::TempFolder scratch_{"corvel-opener"};
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path root_ = scratch_.path();
};

TEST_F(OpenerFixture, HandsTheUrlToTheDefaultHandler) {
  for (const char* url : {"https://example.com/a?b=c#d", "http://example.com/", "mailto:someone@example.com"}) {
    SCOPED_TRACE(url);
    // Without this, the file left by the previous URL would satisfy received() at once.
    fs::remove(root_ / "received");
    Probe probe = run_probe(url);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "opened\n");
    EXPECT_EQ(received(), std::optional<std::string>(url));
  }
}

// The recorder's MimeType list lacks this scheme, so the launch fails and the probe exits with 1.
TEST_F(OpenerFixture, ReportsASchemeWithoutHandler) {
  Probe probe = run_probe("corvel-unhandled://x/");
  EXPECT_EQ(probe.status, 1);
  EXPECT_TRUE(probe.output.starts_with("error: ")) << probe.output;
  EXPECT_FALSE(fs::exists(root_ / "received"));
}

}  // namespace
