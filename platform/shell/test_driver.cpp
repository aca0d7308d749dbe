#include "shell/test_driver.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "os/input_file.hpp"
#include "process/program_end.hpp"
#include "shell/args.hpp"
#include "shell/bridge_protocol.hpp"

namespace corvel::shell {

void install_test_driver(ShellOptions& options, std::function<void(Application&)>& prepare) {
  const char* path = std::getenv("CORVEL_TEST_DRIVER");
  if (path == nullptr || *path == '\0') return;
  os::InputFile file(path);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "cannot read the test driver %s\n", path);
    process::end_program(101);
  }
  options.test_scripts.push_back(text.str());
  prepare = [](Application& application) {
    application.add_test_command("finish", [](Invocation& call) {
      auto status = take_optional_u64(call, "test:finish", "status");
      Record report = nullptr;
      if (const auto* args = std::get_if<Json>(&call.payload()); args && args->contains("report")) {
        report = Record::parse(args->at("report").dump());
      }
      std::string line = to_page_json(report) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      process::end_program(status && *status ? static_cast<int>(**status & 0xff) : 0);
    });
    App* app = &application.app();
    application.add_test_command("emit", [app](Invocation& call) {
      auto event = take_string(call, "test:emit", "event");
      if (!event) return call.reject_with_text(event.error());
      auto payload = take_any(call, "test:emit", "payload");
      if (!payload) return call.reject_with_text(payload.error());
      Record record = Record::parse(payload->dump());
      std::thread([app, name = *event, record] { app->emit(name, record); }).detach();
      call.resolve(Record(nullptr));
    });
    // Navigations the shell refused, in order (GUI thread only).
    auto refused = std::make_shared<std::vector<std::string>>();
    application.set_observer({nullptr, [refused](const std::string& uri) { refused->push_back(uri); }});
    application.add_test_command("refused", [refused](Invocation& call) {
      Record list = Record::array();
      for (const auto& uri : *refused) list.push_back(uri);
      call.resolve(std::move(list));
    });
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
