// The cost of the approval path around one inspection: prepare, confirm (the dialog answers OK
// at once) and run of rg over a generated tree, beside the same rg started directly with the
// same arguments, environment and output capture. Prints both times and their ratio; the
// target is at most 1.05 times the direct run plus 25 ms.
//
//   bench_inspection_overhead [megabytes=160] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "control/manager/action_commands.hpp"
#include "control/manager/inspection_process.hpp"
#include "os/paths.hpp"
#include "shell/testing/fake_app.hpp"

namespace {

using namespace corvel;
using namespace corvel::control;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The smallest owner of the action table: one session, the real clocks.
class BenchHost final : public ActionHost {
 public:
  // The session's time lies an hour ahead on the same steady clock that now() reads, so the two
  // can be compared.
  explicit BenchHost(fs::path root) : session_{"bench", std::move(root), Clock::now() + std::chrono::hours(1)} {}
  tl::expected<SessionRef, std::string> require_active_session() override { return session_; }
  // The operation runs with the lock held. The mutex is not recursive, so an operation must not
  // call with_actions on this host again.
  void with_actions(const Operation& operation) override {
    std::lock_guard lock(mutex_);
    operation(&session_, table_, now());
  }
  Instant now() override { return Clock::now(); }
  std::uint64_t wall_ms() override { return 0; }
  // Counts up from "1", which keeps the identifiers distinct across the rounds that share this
  // host.
  tl::expected<std::string, std::string> new_identifier() override { return std::to_string(++issued_); }
  void emit_status(shell::App& app) override { app.emit("corvel://desktop-control-status", shell::Record::object()); }

 private:
  std::mutex mutex_;
  SessionRef session_;
  ActionTable table_;
  int issued_ = 0;
};

// Writes one file of about 1 MiB per requested megabyte. The generator starts from a fixed seed,
// so each run with the same size searches the same text. Every piece is two bytes long in UTF-8,
// and a line of 12 words with 1 to 4 pieces takes 37 to 109 bytes.
void generate_tree(const fs::path& root, std::size_t megabytes) {
  fs::create_directories(root);
  // An xorshift generator: a state of zero would stay zero for ever, so the seed must not be zero.
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* kPieces[] = {"ab", "cd", "\xc3\xa9", "\xc3\xbc", "ef", "gh", "ij", "kl", "mn", "op", "qr", "st"};
  std::string line;
  for (std::size_t file = 0; file < megabytes; ++file) {
    std::ofstream out(root / ("f" + std::to_string(file) + ".txt"), std::ios::binary);
    std::size_t written = 0;
    // The size is tested between lines, so a file ends with a whole line and passes 1 MiB by less
    // than one line.
    while (written < (1u << 20)) {
      line.clear();
      for (int word = 0; word < 12; ++word) {
        int length = 1 + static_cast<int>(next() % 4);
        for (int k = 0; k < length; ++k) line += kPieces[next() % 12];
        line += ' ';
      }
      line += '\n';
      out << line;
      written += line.size();
    }
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 160;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string pattern_dir = (fs::temp_directory_path() / "corvel-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, which is why it gets the string's
  // own mutable buffer.
  if (::mkdtemp(pattern_dir.data()) == nullptr) return 1;
  fs::path root = *os::canonicalize(pattern_dir);
  generate_tree(root / "tree", megabytes);

  // The middle word must have exactly 7 characters. Plain pieces count two and accented ones count
  // one, so only a word of three plain pieces and one accented piece fits (3 x 2 + 1). With -c, rg
  // prints counts instead of the matching lines, which keeps the output small.
  const std::string pattern = "\\w+\xc3\xbc\\w*\\s+\\w{7}\\s+\\w+\xc3\xa9";
  TerminalRequest request{{"rg", "-c", "-i", pattern}, "tree", 30000};
  RunnerOptions options = default_runner_options();
  // The program and arguments found here serve the direct run, while the approved path gets the
  // request itself. This check lies outside the timed part of the direct run.
  auto plan = check_inspection(request, root, FileSystemResolver());
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().c_str());
    return 1;
  }
  InspectionLaunch launch{plan->program, plan->argv, inspection_environment(root, options.system_root),
                          plan->working_directory, root};

  // Each pipe has its own reader thread. If one were read to its end first, rg could block on the
  // other once that was full, and neither side would go on. The child is reaped after both outputs
  // have ended.
  auto direct_run = [&] {
    auto started = options.start(launch);
    if (!started) return;
    std::thread out([&] { read_pipe_output(*started->standard_output); });
    std::thread err([&] { read_pipe_output(*started->standard_error); });
    out.join();
    err.join();
    started->child->reap();
  };
  shell::testing::FakeApp app;
  BenchHost host(root);
  // The three steps hand on their results: prepare yields the actionId, confirm turns it into a
  // confirmationToken, and run needs both.
  auto approved_run = [&] {
    auto prepared = prepare_terminal(app, host, request, FileSystemResolver());
    std::string id = (*prepared)["actionId"];
    // Has to be queued before confirm_terminal, whose dialog takes this answer.
    app.fake_dialogs().queue_answer(true);
    auto confirmed = confirm_terminal(app, host, id);
    auto result = run_terminal(app, host, id, (*confirmed)["confirmationToken"], options);
    if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  };

  direct_run();  // warm the page cache
  std::vector<double> direct, approved;
  // Direct and approved runs alternate, so a slow change in the machine's load falls on both
  // alike.
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    direct_run();
    direct.push_back(seconds_since(start));
    start = Clock::now();
    approved_run();
    approved.push_back(seconds_since(start));
  }
  std::sort(direct.begin(), direct.end());
  std::sort(approved.begin(), approved.end());
  // The middle element of the sorted times: index 2 of 5 rounds. With an even count it is the
  // upper of the two middle ones, so 4 rounds also give index 2.
  double d = direct[direct.size() / 2];
  double a = approved[approved.size() / 2];
  std::printf("rg over %zu MiB, median of %d rounds\n", megabytes, rounds);
  std::printf("  direct:                      %8.1f ms\n", d * 1000);
  std::printf("  prepare + confirm + run:     %8.1f ms\n", a * 1000);
  // With a direct median of 200 ms the limit is 200 x 1.05 + 25 = 235 ms. Because of the fixed
  // part, a short run can meet the target with a ratio well above 1.05.
  std::printf("  ratio: %.3f; target 1.05 x direct + 25 ms = %.1f ms (%s)\n", a / d, (d * 1.05 + 0.025) * 1000,
              a <= d * 1.05 + 0.025 ? "met" : "missed");
  // With an error code, remove_all reports a failed removal without throwing, so the figures
  // already printed still end in status 0.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
