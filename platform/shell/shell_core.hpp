#pragma once
// The part of the window that does not depend on the web view: it routes the page's bridge
// calls, keeps the current page's event listeners and delivers events to them. A backend
// (gtk_shell.cpp) derives from it and supplies three hooks: the page's address, evaluating a
// script in the page, and running a function on the GUI thread.
//
// Threads: `emit` may be called from any thread and never blocks; every other operation, and
// every hook but `post_to_gui`, runs on the GUI thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/permissions.hpp"

namespace corvel::shell {

class ShellCore : public App, public PluginHost, public std::enable_shared_from_this<ShellCore> {
 public:
  // Takes the context, the plug-ins and the command handler; `label` is the window's.
  ShellCore(AppContext context, Builder& builder);

  // Answers one call with the command's name ("" for a text that is no bridge message).
  using Responder = std::function<void(const std::string& command, Answer answer)>;

  // Routes one text the page posted. `respond` answers it exactly once, from any thread.
  void handle_call(std::string text, Responder respond);
  // Queues an event for the listeners of the page on screen when it is delivered.
  void emit(std::string_view event, const Record& payload) final;
  // Runs `event` with its serialised payload in the page, for the listeners it has now.
  void deliver(const std::string& event, const std::string& payload_json);
  // The page on screen is gone (another page committed, or its renderer ended): its listeners
  // are dropped, and its calls still waiting for their turn are dropped before they run.
  void end_page();
  // Whether the context menu may offer "Open Link" (a link command is set).
  bool opens_links() const { return !link_command_.empty(); }
  // Hands a link the user chose to the link command, as the page's own call for a click would.
  void open_link(const std::string& url);
  // Extra shell commands for tests ("test:<name>").
  void add_test_command(std::string name, std::function<void(Invocation&)> body);

  // App
  Dialogs& dialogs() final { return *dialogs_; }
  LinkOpener& opener() final { return *opener_; }
  const AppInfo& info() const final { return info_; }

  // PluginHost
  App& app() final { return *this; }
  const AppContext& context() const final { return context_; }
  void provide_dialogs(std::shared_ptr<Dialogs> dialogs) final { dialogs_ = std::move(dialogs); }
  void provide_opener(std::shared_ptr<LinkOpener> opener) final { opener_ = std::move(opener); }

  const std::vector<std::unique_ptr<Plugin>>& installed_plugins() const { return plugins_; }

 protected:
  ~ShellCore() override;

 private:
  // The committed address of the page on screen, or nothing before the first commit.
  virtual std::optional<std::string> page_address() const = 0;
  virtual void evaluate_script(const std::string& script) = 0;
  // Runs `fn` on the GUI thread (at once when called there); callable from any thread.
  virtual void post_to_gui(std::function<void()> fn) = 0;

  void handle_shell_command(Invocation& call, const ShellCommand& command);

  AppContext context_;
  AppInfo info_;
  std::string label_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  std::string link_command_;
  std::map<std::string, std::function<void(Invocation&)>> test_commands_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<LinkOpener> opener_;

  // The page on screen: its life (what its calls belong to) and its listeners, event name ->
  // handler ids.
  std::shared_ptr<runtime::Caller> page_ = std::make_shared<runtime::Caller>();
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_handler_{1};
  std::uint64_t next_event_{1};
};

}  // namespace corvel::shell
