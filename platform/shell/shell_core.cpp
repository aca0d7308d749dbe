/*
 * Routes the page's calls to the shell, a plug-in or the program's handler, and sends events back
 * to the page. A call is parsed, checked for its origin and then split by name: names with a colon
 * go through the allow-list, except for test commands, and the others go to the program's handler.
 * Listening hands out ids that later deliveries name, and these ids, like the calls, belong to the
 * current page. When that page ends, its listeners are dropped and a new page life begins.
 */
#include "shell/shell_core.hpp"

#include <utility>

#include "shell/args.hpp"
#include "shell/asset_serving.hpp"
#include "shell/bridge_protocol.hpp"

namespace corvel::shell {

namespace {

// Stands in until a plug-in provides dialogs, so the reference handed out by the shell is valid
// from the start; a question reads as cancelled.
class NoDialogs : public Dialogs {
 public:
  bool ask_ok_cancel(const std::string&, const std::string&, const std::shared_ptr<DialogCloser>&) override {
    return false;
  }
  std::optional<PickedFolder> pick_folder(const std::string&) override { return std::nullopt; }
};

class NoOpener : public LinkOpener {
 public:
  tl::expected<void, std::string> open(const std::string&) override {
    return tl::unexpected(std::string("no link opener is installed"));
  }
};

}  // namespace

// Plug-ins and managed state are moved out of the builder. The body reads the context from the
// member, since the parameter has been moved from by then.
ShellCore::ShellCore(AppContext context, Builder& builder)
    : context_(std::move(context)),
      plugins_(std::move(builder.plugins())),
      handler_(builder.handler()),
      link_command_(builder.link_command_name()),
      dialogs_(std::make_shared<NoDialogs>()),
      opener_(std::make_shared<NoOpener>()) {
  if (!context_.windows.empty()) label_ = context_.windows.front().label;
  info_.identifier = context_.identifier;
  info_.version = context_.package.version;
  info_.plugins = context_.plugins;
  managed() = std::move(builder.managed());
}

ShellCore::~ShellCore() { page_->end(); }

void ShellCore::add_test_command(std::string name, std::function<void(Invocation&)> body) {
  test_commands_[std::move(name)] = std::move(body);
}

void ShellCore::handle_call(std::string text, Responder respond) {
  auto parsed = parse_bridge_call(text);
  // The name is copied out before the payload is moved, and is empty for a text that did not
  // parse; the responder receives it with the answer.
  std::string name = parsed ? parsed->command : std::string();
  Invocation call(name, parsed ? std::move(parsed->payload) : Payload(Json::object()),
                  [name, respond = std::move(respond)](Answer answer) { respond(name, std::move(answer)); });
  if (!parsed) return call.reject_with_text(parsed.error());
  // Local content only: the committed page and the calling frame must both be on the asset
  // origin (the navigation policy keeps every other page out; this is the second fence).
  const auto address = page_address();
  if (!address || !is_asset_address(*address) || parsed->origin != kAssetOrigin) {
    return call.reject_with_text(std::string(kNotLocalContent));
  }
  // Whatever the call starts belongs to the page on screen, and is dropped when it goes.
  runtime::CallerScope scope(page_);
  if (auto command = split_shell_command(name)) return handle_shell_command(call, *command);
  // A handler returning false means the command is unknown to it, but a call it has already
  // answered must not get a second answer.
  if (!handler_ || !handler_(call, *this)) {
    if (!call.answered()) call.reject_with_text(command_not_found(name));
  }
}

void ShellCore::open_link(const std::string& url) {
  // The link command is the program's own, so it goes straight to the handler without the origin
  // check or the allow-list.
  if (link_command_.empty() || !handler_) return;
  // Nothing waits for the answer: a refused link opens nothing, as for a click.
  Invocation call(link_command_, Payload(Json{{"url", url}}), [](Answer) {});
  runtime::CallerScope scope(page_);
  handler_(call, *this);
}

void ShellCore::handle_shell_command(Invocation& call, const ShellCommand& command) {
  const std::string& name = call.command();
  // Test commands are looked up before the allow-list and need no entry there. Unless some were
  // added, the map is empty and such names are not found.
  if (command.family == "test") {
    if (auto test = test_commands_.find(command.command); test != test_commands_.end()) {
      test->second(call);
      return;
    }
    return call.reject_with_text(command_not_found(name));
  }
  if (!is_allowed(context_.allowed_commands, command, label_, /*local_content=*/true)) {
    return call.reject_with_text(not_allowed(name));
  }
  if (name == kEventListen) {
    auto event = take_string(call, name, "event");
    if (!event) return call.reject_with_text(event.error());
    std::uint64_t id = next_handler_++;
    // Ids start at 1 and are shared by all events: listening to "a" and then "b" gives 1 and 2.
    listeners_[*event].insert(id);
    return call.resolve(Record(id));
  }
  if (name == kEventUnlisten) {
    auto event = take_string(call, name, "event");
    if (!event) return call.reject_with_text(event.error());
    auto handler_id = take_optional_u64(call, name, "handler");
    if (!handler_id) return call.reject_with_text(handler_id.error());
    // An unknown event, an unknown id or a missing handler changes nothing and still resolves with
    // null.
    if (auto it = listeners_.find(*event); it != listeners_.end() && *handler_id) {
      it->second.erase(**handler_id);
      // An event without listeners leaves the map, so deliver returns early and does not run a
      // script with an empty id list.
      if (it->second.empty()) listeners_.erase(it);
    }
    return call.resolve(Record(nullptr));
  }
  if (name == kAppVersion) return call.resolve(Record(context_.package.version));
  if (name == kAppName) return call.resolve(Record(context_.package.name));
  if (name == kAppIdentifier) return call.resolve(Record(context_.identifier));
  for (auto& plugin : plugins_) {
    // A plug-in is asked only for its own family; if it declines, the search goes on and ends in
    // "not found".
    if (plugin->name() == command.family && plugin->handle(call, *this)) return;
  }
  call.reject_with_text(command_not_found(name));
}

void ShellCore::emit(std::string_view event, const Record& payload) {
  // A queued event must not keep the shell alive; if the shell is gone by then, the event is
  // dropped. The payload is serialised on the calling thread, so the queued function holds no
  // reference to it.
  std::weak_ptr<ShellCore> weak = weak_from_this();
  post_to_gui([weak, name = std::string(event), payload_json = to_page_json(payload)] {
    if (auto core = weak.lock()) core->deliver(name, payload_json);
  });
}

void ShellCore::deliver(const std::string& event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::string ids;
  // Joins the ids with commas: 1 and 3 become "1,3", the inside of a JavaScript array.
  for (auto id : it->second) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  evaluate_script("window.__CORVEL_INTERNALS__ && window.__CORVEL_INTERNALS__.deliver({event: " +
                  to_page_json(Record(event)) + ", id: " + std::to_string(next_event_++) +
                  ", payload: " + payload_json + "}, [" + ids + "]);");
}

// A fresh caller is needed because the ended one must not take the next page's calls. The id
// counter keeps running, so a late unlisten from the old page cannot hit a listener of the new
// one.
void ShellCore::end_page() {
  listeners_.clear();
  page_->end();
  page_ = std::make_shared<runtime::Caller>();
}

}  // namespace corvel::shell
