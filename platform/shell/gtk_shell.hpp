#pragma once
// The WebKitGTK implementation of the shell: window "main", its web view on the asset scheme,
// the script bridge, native events and the navigation policy. See README.md in this folder.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/builder.hpp"
#include "shell/context.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace corvel::shell {

// What tests may watch (all called on the GUI thread).
struct ShellObserver {
  std::function<void(const std::string& command, const Answer& answer)> answered;
  std::function<void(const std::string& uri)> navigation_refused;
  std::function<void(const std::vector<std::string>& items)> context_menu;  // the items offered
  std::function<void(const std::string& uri)> download_cancelled;
};

// Options of the web view that bear on its memory. The defaults are the program's, which are
// WebKit's own but for the page cache: the window never goes back to a page it left, so it keeps
// none. None of the others lowers the memory of the window's processes without changing what the
// page shows (bench/shell/run.sh measures each against the defaults). Only a test build changes
// them.
struct WebViewTuning {
  bool document_viewer_cache{false};  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER instead of WEB_BROWSER
  bool page_cache{false};             // the back/forward cache
  bool webgl{true};
  bool webaudio{true};
  bool media{true};             // media elements, streams and sources, encrypted media, WebRTC
  unsigned memory_limit_mb{0};  // the web process's memory-pressure limit; 0: WebKit's own
  unsigned memory_poll_s{0};    // how often the web process checks it; 0: WebKit's own
  // WebKitHardwareAccelerationPolicy: 0 on demand, 1 always (WebKit's default), 2 never.
  unsigned acceleration{1};
};

// The clock by which the window counts its renderer's ends.
using ShellClock = std::function<std::chrono::steady_clock::time_point()>;

// What a test build adds or changes: scripts put into the main frame at document end, the web
// view's options and the clock (empty: the steady clock).
struct ShellOptions {
  std::vector<std::string> test_scripts;
  WebViewTuning web_view;
  ShellClock clock;
};

class Application {
 public:
  // Builds the window and its web view as the context describes, installs the plug-ins and runs
  // the set-up hook. gtk_init_check must have succeeded. The window starts loading at once. The
  // thread that calls it is the GUI thread from then on (`on_gui_thread`).
  static tl::expected<std::unique_ptr<Application>, std::string> build(Builder builder, AppContext context,
                                                                       ShellOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  App& app();
  GtkWindow* window();
  WebKitWebView* web_view();
  void set_observer(ShellObserver observer);
  // Extra shell commands for tests ("test:<name>"); never reachable in a release build.
  void add_test_command(std::string name, std::function<void(Invocation&)> body);

  struct State;

 private:
  explicit Application(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Initialises GTK (no display -> error), builds the application and runs the event loop on the
// calling thread. At the normal end it flushes standard output and error and ends the process
// with the loop's status; it returns only when building or running failed.
tl::expected<void, std::string> run(Builder builder, AppContext context);

}  // namespace corvel::shell
