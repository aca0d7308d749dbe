#pragma once
// The application builder: what the program hands to the shell before anything runs.
//
//   shell::Builder builder;
//   builder.plugin(shell::dialog_plugin())                 // plug-ins, in order
//          .manage(std::make_shared<ControlManager>())     // shared objects, one per type
//          .setup([](shell::App&) -> shell::SetupResult { return {}; })
//          .invoke_handler(dispatch_command);
//   shell::run(std::move(builder), std::move(context));    // gtk_shell.hpp
//
// A plug-in may put scripts into every page (after the bridge script, at document start), may
// provide the dialogs or the link opener of the application handle, may register state in
// `App::plugins()`, and may own commands of its family ("<family>:<command>"); those commands
// pass the permission allow-list first.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/state_map.hpp"

namespace corvel::shell {

// What a plug-in sees while the application is being built.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual App& app() = 0;
  virtual const AppContext& context() const = 0;
  virtual void provide_dialogs(std::shared_ptr<Dialogs> dialogs) = 0;
  virtual void provide_opener(std::shared_ptr<LinkOpener> opener) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The family of the plug-in's own commands ("dialog", "opener", "updater").
  virtual std::string_view name() const = 0;
  // Scripts put into the top frame of every page at document start, after the bridge script.
  virtual std::vector<std::string> scripts() const { return {}; }
  // Called once, in the order the plug-ins were added, before the set-up hook.
  virtual void install(PluginHost&) {}
  // One of the plug-in's own commands, called only after the allow-list granted it; false when
  // the plug-in has no such command.
  virtual bool handle(Invocation&, App&) { return false; }
};

using SetupResult = tl::expected<void, std::string>;
using SetupHook = std::function<SetupResult(App&)>;
using CommandHandler = std::function<bool(Invocation&, App&)>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  // A second object of one type is a fatal error that names the type (StateMap::put).
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    managed_.put<T>(std::move(object));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  // Called for every call from the page that is not a command of the shell or of a plug-in;
  // a call it does not take is rejected with "Command <name> not found".
  Builder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }

  // The command that the context menu's "Open Link" calls with {url: <the link>}, as the page's
  // own call would be made; without one the menu offers no "Open Link".
  Builder& link_command(std::string name) {
    link_command_ = std::move(name);
    return *this;
  }

  std::vector<std::unique_ptr<Plugin>>& plugins() { return plugins_; }
  const std::string& link_command_name() const { return link_command_; }
  StateMap& managed() { return managed_; }
  const SetupHook& setup_hook() const { return setup_; }
  const CommandHandler& handler() const { return handler_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  StateMap managed_;
  SetupHook setup_;
  CommandHandler handler_;
  std::string link_command_;
};

}  // namespace corvel::shell
