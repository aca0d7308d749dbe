/*
 * Sets up a run of the real program under a driver script, steered by two environment variables.
 * `install_test_driver` changes the shell's options straight away: web view tuning, the script to
 * inject and a clock that can be moved by hand. The commands need a living application, so they
 * are registered later, when the `prepare` function it hands back is called. State that the
 * commands share with the clock or the observer sits in shared pointers captured by the closures,
 * so it outlives both functions.
 */
#include "shell/test_driver.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "os/input_file.hpp"
#include "process/program_end.hpp"
#include "shell/args.hpp"
#include "shell/bridge_protocol.hpp"

namespace corvel::shell {

namespace {

// CORVEL_BENCH_WEB_VIEW: "name=value" pairs, comma-separated, over the web view's defaults.
void read_web_view_tuning(WebViewTuning& tuning) {
  const char* text = std::getenv("CORVEL_BENCH_WEB_VIEW");
  if (text == nullptr) return;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    // An item without "=" is skipped silently, whereas an unknown name is reported on stderr and
    // reading goes on.
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    // Text that does not start with a number reads as 0, so a switch is turned on only by a
    // non-zero number: "webgl=1,page_cache=0" turns the first on and the second off, and
    // "webgl=yes" turns it off.
    unsigned value = static_cast<unsigned>(std::strtoul(item.c_str() + eq + 1, nullptr, 10));
    if (name == "document_viewer_cache") tuning.document_viewer_cache = value != 0;
    else if (name == "page_cache") tuning.page_cache = value != 0;
    else if (name == "webgl") tuning.webgl = value != 0;
    else if (name == "webaudio") tuning.webaudio = value != 0;
    else if (name == "media") tuning.media = value != 0;
    else if (name == "memory_limit_mb") tuning.memory_limit_mb = value;
    else if (name == "memory_poll_s") tuning.memory_poll_s = value;
    else if (name == "acceleration") tuning.acceleration = value;
    else std::fprintf(stderr, "CORVEL_BENCH_WEB_VIEW: no option %s\n", name.c_str());
  }
}

}  // namespace

void install_test_driver(ShellOptions& options, std::function<void(Application&)>& prepare) {
  // Comes before the check for a driver, so the tuning also applies to a run without one.
  read_web_view_tuning(options.web_view);
  const char* path = std::getenv("CORVEL_TEST_DRIVER");
  // Without a driver, the clock, the scripts and `prepare` stay as the caller had them.
  if (path == nullptr || *path == '\0') return;
  os::InputFile file(path);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "cannot read the test driver %s\n", path);
    process::end_program(101);
  }
  // Appended, so scripts already in the options are kept.
  options.test_scripts.push_back(text.str());
  // The window's clock stands still but for test:clock, so a driver decides when a minute passes.
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  // `start` is taken once, when the lambda is made, so real time never enters later readings.
  // After test:clock has added 60000, each reading is `start` plus one minute. The offset is
  // atomic, so it can be read on one thread while another moves it.
  options.clock = [moved, start = std::chrono::steady_clock::now()] {
    return start + std::chrono::milliseconds(moved->load());
  };
  prepare = [moved](Application& application) {
    application.add_test_command("finish", [](Invocation& call) {
      auto status = take_optional_u64(call, "test:finish", "status");
      Record report = nullptr;
      // Without a JSON payload holding "report", the report stays null and a line is still
      // written.
      if (const auto* args = std::get_if<Json>(&call.payload()); args && args->contains("report")) {
        // `Json` and `Record` are separate types, so the value is carried across as text.
        report = Record::parse(args->at("report").dump());
      }
      std::string line = to_page_json(report) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      // The outer test is for a usable argument, the inner for a present one; with no status given
      // the process ends with 0. Only the low byte is kept, so 256 would also end it with 0.
      process::end_program(status && *status ? static_cast<int>(**status & 0xff) : 0);
    });
    App* app = &application.app();
    application.add_test_command("emit", [app](Invocation& call) {
      auto event = take_string(call, "test:emit", "event");
      if (!event) return call.reject_with_text(event.error());
      auto payload = take_any(call, "test:emit", "payload");
      if (!payload) return call.reject_with_text(payload.error());
      // A missing count means one event, while an explicit 0 sends none.
      auto count = take_optional_u64(call, "test:emit", "count");
      if (!count) return call.reject_with_text(count.error());
      Record record = Record::parse(payload->dump());
      // The thread owns copies of the name and the payload, because the call is finished before it
      // is done. It keeps only a pointer to `app`, which must outlive it.
      std::thread([app, name = *event, record, times = count->value_or(1)] {
        for (std::uint64_t n = 0; n < times; ++n) app->emit(name, record);
      }).detach();
      // Answers without waiting for the thread, so the page may get this answer before, between or
      // after the events.
      call.resolve(Record(nullptr));
    });
    application.add_test_command("clock", [moved](Invocation& call) {
      auto advance = take_optional_u64(call, "test:clock", "advanceMs");
      if (!advance) return call.reject_with_text(advance.error());
      const auto step = static_cast<std::int64_t>(advance->value_or(0));
      // `fetch_add` returns the old offset, so the step is added again to answer the new total:
      // 5000 on top of 60000 answers 65000.
      call.resolve(Record(moved->fetch_add(step) + step));
    });
    // What the shell refused, in order, and the items of each context menu shown (GUI thread only).
    auto refused = std::make_shared<std::vector<std::string>>();
    auto downloads = std::make_shared<std::vector<std::string>>();
    auto menus = std::make_shared<std::vector<std::vector<std::string>>>();
    // The observer fills the same lists that the commands below read, each side holding a share of
    // them.
    application.set_observer(
        {.answered = nullptr,
         .navigation_refused = [refused](const std::string& uri) { refused->push_back(uri); },
         .context_menu = [menus](const std::vector<std::string>& items) { menus->push_back(items); },
         .download_cancelled = [downloads](const std::string& uri) { downloads->push_back(uri); }});
    // Makes a command that answers with a whole list. Reading does not empty it, so each answer
    // covers everything since the start.
    auto list_of = [](std::shared_ptr<std::vector<std::string>> entries) {
      return [entries](Invocation& call) {
        Record list = Record::array();
        for (const auto& entry : *entries) list.push_back(entry);
        call.resolve(std::move(list));
      };
    };
    application.add_test_command("refused", list_of(refused));
    application.add_test_command("downloads", list_of(downloads));
    application.add_test_command("menu", [menus](Invocation& call) {
      Record list = Record::array();
      for (const auto& items : *menus) {
        // One inner array per menu shown, so the driver can tell two menus from one long one.
        Record shown = Record::array();
        for (const auto& item : items) shown.push_back(item);
        list.push_back(std::move(shown));
      }
      call.resolve(std::move(list));
    });
    // Counters that outlive the page: how often each name was counted, this time included.
    auto counts = std::make_shared<std::map<std::string, std::uint64_t>>();
    application.add_test_command("count", [counts](Invocation& call) {
      auto name = take_string(call, "test:count", "name");
      if (!name) return call.reject_with_text(name.error());
      // A name not seen before starts at 0 and is raised before it is read, so its first answer is
      // 1.
      call.resolve(Record(++(*counts)[*name]));
    });
    // One line on standard output while the program runs on.
    application.add_test_command("say", [](Invocation& call) {
      auto said = take_string(call, "test:say", "text");
      if (!said) return call.reject_with_text(said.error());
      std::string line = *said + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Standard output to a pipe is usually buffered in full, and without the flush a waiting
      // reader would not see the line while the program runs.
      std::fflush(stdout);
      call.resolve(Record(nullptr));
    });
    // Fetched once, when `prepare` runs, so the window must exist by then and stay for as long as
    // the command can be called.
    GtkWindow* window = application.window();
    application.add_test_command("window", [window](Invocation& call) {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      Record answer = Record::object();
      answer["title"] = gtk_window_get_title(window);
      answer["width"] = width;
      answer["height"] = height;
      call.resolve(std::move(answer));
    });
  };
}

}  // namespace corvel::shell
