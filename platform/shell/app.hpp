#pragma once
// The application handle that command bodies receive: events to the page, the native dialogs,
// the link opener, the application's identity and the registered shared objects and plug-in
// state. The WebKitGTK shell implements it for the real window; tests use testing/fake_app.hpp.

#include <string>
#include <string_view>

#include "shell/dialogs.hpp"
#include "shell/invocation.hpp"
#include "shell/link_opener.hpp"
#include "shell/state_map.hpp"

namespace corvel::shell {

struct AppInfo {
  std::string identifier{"app.halvoreen.desktop"};
  std::string version{"0.5.0"};
  Json plugins = Json::object();  // plug-in configuration by plug-in name ("updater", ...)
};

class App {
 public:
  virtual ~App() = default;

  // Sends an event to every listener in the page. Callable from any thread; never blocks on the
  // page and never fails the caller (an event that cannot be delivered is dropped).
  virtual void emit(std::string_view event, const Record& payload) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual LinkOpener& opener() = 0;
  virtual const AppInfo& info() const = 0;

  // The shared objects registered at start-up (ControlManager, Registry, UpdateManager).
  StateMap& managed() { return managed_; }
  // Plug-in state (the updater component, ...).
  StateMap& plugins() { return plugins_; }

 private:
  StateMap managed_;
  StateMap plugins_;
};

}  // namespace corvel::shell
