#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

#include "process/program_end.hpp"
#include "shell/args.hpp"
#include "shell/asset_serving.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gui_thread.hpp"
#include "shell/permissions.hpp"
#ifdef CORVEL_TEST_BUILD
#include "shell/test_driver.hpp"
#endif

namespace corvel::shell {

// Runs `fn` on the GUI thread (at once when called there).
void on_gui_thread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

extern const char kBridgeScript[];

namespace {

constexpr const char* kMessageHandler = "corvel";

bool is_asset_uri(std::string_view uri) {
  std::string prefix = std::string(kAssetOrigin) + "/";
  return uri.starts_with(prefix);
}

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

// Everything the window owns. Lives on the GUI thread; other threads reach it only through
// `on_gui_thread` with a weak reference.
struct Application::State : public App, public PluginHost, public std::enable_shared_from_this<State> {
  AppContext ctx;
  AppInfo app_info;
  std::string label;
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler handler;
  ShellObserver observer;
  std::map<std::string, std::function<void(Invocation&)>> test_commands;
  std::shared_ptr<Dialogs> dialog_impl = std::make_shared<NoDialogs>();
  std::shared_ptr<LinkOpener> opener_impl = std::make_shared<NoOpener>();

  GtkWidget* window{nullptr};
  WebKitWebView* view{nullptr};
  WebKitUserContentManager* content{nullptr};

  // Event listeners of the current page: event name -> handler ids (GUI thread only).
  std::map<std::string, std::set<std::uint64_t>> listeners;
  std::uint64_t next_handler{1};
  std::uint64_t next_event{1};

  // App
  void emit(std::string_view event, const Record& payload) override;
  Dialogs& dialogs() override { return *dialog_impl; }
  LinkOpener& opener() override { return *opener_impl; }
  const AppInfo& info() const override { return app_info; }

  // PluginHost
  App& app() override { return *this; }
  const AppContext& context() const override { return ctx; }
  void provide_dialogs(std::shared_ptr<Dialogs> dialogs) override { dialog_impl = std::move(dialogs); }
  void provide_opener(std::shared_ptr<LinkOpener> opener) override { opener_impl = std::move(opener); }

  void handle_call(std::string text, WebKitScriptMessageReply* reply, JSCContext* js);
  void handle_shell_command(Invocation& call, const ShellCommand& command);
  void deliver(const std::string& event, const std::string& payload_json);
};

namespace {

// One pending reply: answered exactly once, on the GUI thread.
struct ReplySlot {
  std::weak_ptr<Application::State> state;
  std::string command;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

void finish_reply(ReplySlot* slot, const Answer& answer) {
  std::string envelope = reply_envelope(answer);
  on_gui_thread([slot, envelope = std::move(envelope), answer]() {
    JSCValue* value = jsc_value_new_string(slot->js, envelope.c_str());
    webkit_script_message_reply_return_value(slot->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(slot->reply);
    g_object_unref(slot->js);
    if (auto state = slot->state.lock(); state && state->observer.answered) {
      state->observer.answered(slot->command, answer);
    }
    delete slot;
  });
}

}  // namespace

void Application::State::handle_call(std::string text, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto* slot = new ReplySlot{weak_from_this(), {}, reply, js};
  auto parsed = parse_bridge_call(text);
  std::string name = parsed ? parsed->command : std::string();
  slot->command = name;
  Invocation call(name, parsed ? std::move(parsed->payload) : Payload(Json::object()),
                  [slot](Answer answer) { finish_reply(slot, answer); });
  if (!parsed) {
    call.reject_with_text(parsed.error());
    return;
  }
  // Local content only: the view's committed page and the calling frame must both be on the
  // asset origin (the navigation policy keeps every other page out; this is the second fence).
  const char* committed = webkit_web_view_get_uri(view);
  bool local = committed != nullptr && is_asset_uri(committed) && parsed->origin == kAssetOrigin;
  if (!local) {
    call.reject_with_text(std::string(kNotLocalContent));
    return;
  }
  if (auto command = split_shell_command(name)) {
    handle_shell_command(call, *command);
    return;
  }
  if (!handler || !handler(call, *this)) {
    if (!call.answered()) call.reject_with_text(command_not_found(name));
  }
}

void Application::State::handle_shell_command(Invocation& call, const ShellCommand& command) {
  const std::string& name = call.command();
  if (command.family == "test") {
    if (auto test = test_commands.find(command.command); test != test_commands.end()) {
      test->second(call);
      return;
    }
    call.reject_with_text(command_not_found(name));
    return;
  }
  if (!is_allowed(ctx.allowed_commands, command, label, /*local_content=*/true)) {
    call.reject_with_text(not_allowed(name));
    return;
  }
  if (name == kEventListen) {
    auto event = take_string(call, name, "event");
    if (!event) return call.reject_with_text(event.error());
    std::uint64_t id = next_handler++;
    listeners[*event].insert(id);
    return call.resolve(Record(id));
  }
  if (name == kEventUnlisten) {
    auto event = take_string(call, name, "event");
    if (!event) return call.reject_with_text(event.error());
    auto handler_id = take_optional_u64(call, name, "handler");
    if (!handler_id) return call.reject_with_text(handler_id.error());
    if (auto it = listeners.find(*event); it != listeners.end() && *handler_id) {
      it->second.erase(**handler_id);
      if (it->second.empty()) listeners.erase(it);
    }
    return call.resolve(Record(nullptr));
  }
  if (name == kAppVersion) return call.resolve(Record(ctx.package.version));
  if (name == kAppName) return call.resolve(Record(ctx.package.name));
  if (name == kAppIdentifier) return call.resolve(Record(ctx.identifier));
  for (auto& plugin : plugins) {
    if (plugin->name() == command.family && plugin->handle(call, *this)) return;
  }
  call.reject_with_text(command_not_found(name));
}

void Application::State::emit(std::string_view event, const Record& payload) {
  std::string name(event);
  std::string payload_json = to_page_json(payload);
  std::weak_ptr<State> weak = weak_from_this();
  on_gui_thread([weak, name = std::move(name), payload_json = std::move(payload_json)] {
    if (auto state = weak.lock()) state->deliver(name, payload_json);
  });
}

void Application::State::deliver(const std::string& event, const std::string& payload_json) {
  auto it = listeners.find(event);
  if (it == listeners.end() || view == nullptr) return;
  std::string ids;
  for (auto id : it->second) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  std::string script = "window.__CORVEL_INTERNALS__ && window.__CORVEL_INTERNALS__.deliver({event: " +
                       to_page_json(Record(event)) + ", id: " + std::to_string(next_event++) +
                       ", payload: " + payload_json + "}, [" + ids + "]);";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  // The path alone decides; any host but the asset host is not ours.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string prefix = std::string(kAssetOrigin) + "/";
  std::optional<ServedAsset> served;
  if (uri != nullptr && path != nullptr && std::string_view(uri).starts_with(prefix)) {
    served = serve_asset(state->ctx.assets, state->ctx.security_policy, path, random_nonce);
  }
  if (!served) {
    static constexpr char kNotFound[] = "Not found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  auto refuse = [&](const char* uri) {
    webkit_policy_decision_ignore(decision);
    if (state->observer.navigation_refused) state->observer.navigation_refused(uri ? uri : "");
    return TRUE;
  };
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return refuse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_asset_uri(uri)) return refuse(uri);
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The pages may not be framed (the policy's frame-ancestors 'none', which WebKit does not
    // apply to this scheme). A navigation does not say which frame it loads; its response does,
    // so every document of a sub-frame is refused here.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return refuse(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    }
  }
  return FALSE;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  // Nothing may unwind into WebKit. A call that fails this way has been rejected as its
  // invocation ended.
  try {
    state->handle_call(std::move(text), reply, js);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvel: a bridge call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "corvel: a bridge call failed\n");
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Application::State*>(data)->listeners.clear();
}

// No page gets a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (state->observer.navigation_refused) state->observer.navigation_refused(uri ? uri : "");
  return nullptr;
}

void add_script(WebKitUserContentManager* content, const std::string& source, WebKitUserContentInjectedFrames frames,
                WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

Application::Application(std::shared_ptr<State> state) : state_(std::move(state)) {}

Application::~Application() {
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
}

App& Application::app() { return *state_; }
GtkWindow* Application::window() { return GTK_WINDOW(state_->window); }
WebKitWebView* Application::web_view() { return state_->view; }
void Application::set_observer(ShellObserver observer) { state_->observer = std::move(observer); }
void Application::add_test_command(std::string name, std::function<void(Invocation&)> body) {
  state_->test_commands[std::move(name)] = std::move(body);
}

tl::expected<std::unique_ptr<Application>, std::string> Application::build(Builder builder, AppContext context,
                                                                            ShellOptions options) {
  if (context.windows.empty()) return tl::unexpected(std::string("the context describes no window"));
  auto state = std::make_shared<State>();
  state->ctx = std::move(context);
  const WindowSettings& settings = state->ctx.windows.front();
  state->label = settings.label;
  state->app_info.identifier = state->ctx.identifier;
  state->app_info.version = state->ctx.package.version;
  state->app_info.plugins = state->ctx.plugins;
  state->plugins = std::move(builder.plugins());
  state->handler = builder.handler();
  state->managed() = std::move(builder.managed());

  // The web context: the asset scheme, secure (crypto.subtle) and CORS-enabled.
  const WebViewTuning& tuning = options.web_view;
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (tuning.memory_limit_mb > 0) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, tuning.memory_limit_mb);
    if (tuning.memory_poll_s > 0) webkit_memory_pressure_settings_set_poll_interval(pressure, tuning.memory_poll_s);
  }
  WebKitWebContext* web = nullptr;
  if (pressure != nullptr) {
    web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
  } else {
    web = webkit_web_context_new();
  }
  if (tuning.document_viewer_cache) webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_scheme, state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // The bridge, then the plug-ins' scripts, in the top frame only, at document start: no frame
  // inside a page gets a bridge of its own.
  state->content = webkit_user_content_manager_new();
  // A context that lists bridge scripts enables the global bridge.
  if (!state->ctx.bridge_scripts.empty()) {
    add_script(state->content, kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  }
  for (const auto& plugin : state->plugins) {
    for (const auto& source : plugin->scripts()) {
      add_script(state->content, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    }
  }
  for (const auto& source : options.test_scripts) {
    add_script(state->content, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(state->content, kMessageHandler,
                                                                              nullptr)) {
    g_object_unref(web);
    return tl::unexpected(std::string("the script-message handler could not be registered"));
  }
  g_signal_connect(state->content, "script-message-with-reply-received::corvel", G_CALLBACK(on_call), state.get());

  WebKitSettings* web_settings = webkit_settings_new();
  // window.open reaches the navigation policy, which refuses every new window.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  if (!tuning.page_cache) webkit_settings_set_enable_page_cache(web_settings, FALSE);
  if (!tuning.webgl) webkit_settings_set_enable_webgl(web_settings, FALSE);
  if (!tuning.webaudio) webkit_settings_set_enable_webaudio(web_settings, FALSE);
  if (!tuning.media) {
    webkit_settings_set_enable_media(web_settings, FALSE);
    webkit_settings_set_enable_media_stream(web_settings, FALSE);
    webkit_settings_set_enable_mediasource(web_settings, FALSE);
    webkit_settings_set_enable_encrypted_media(web_settings, FALSE);
    webkit_settings_set_enable_webrtc(web_settings, FALSE);
  }
  if (tuning.acceleration != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     static_cast<WebKitHardwareAccelerationPolicy>(tuning.acceleration));
  }
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                             state->content, "settings", web_settings, nullptr));
  g_object_unref(web_settings);
  g_object_unref(web);  // the view keeps it
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
  g_signal_connect(state->view, "create", G_CALLBACK(on_create), state.get());
  g_signal_connect(state->view, "load-changed", G_CALLBACK(on_load_changed), state.get());

  // The window: title, default size, minimum size, icon.
  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data_full(G_OBJECT(state->window), "corvel-label", g_strdup(settings.label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(state->window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width > 0 || settings.min_height > 0) {
    geometry.min_width = static_cast<int>(settings.min_width);
    geometry.min_height = static_cast<int>(settings.min_height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = settings.max_width ? static_cast<int>(*settings.max_width) : G_MAXSHORT;
    geometry.max_height = settings.max_height ? static_cast<int>(*settings.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(GTK_WINDOW(state->window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  const auto& icon = state->ctx.window_icon_rgba;
  unsigned iw = state->ctx.window_icon_width, ih = state->ctx.window_icon_height;
  if (iw > 0 && ih > 0 && icon.size() == static_cast<std::size_t>(iw) * ih * 4) {
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(iw),
                                                  static_cast<int>(ih), static_cast<int>(iw * 4));
    gtk_window_set_icon(GTK_WINDOW(state->window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));

  for (auto& plugin : state->plugins) plugin->install(*state);
  if (const auto& hook = builder.setup_hook()) {
    if (auto done = hook(*state); !done) {
      gtk_widget_destroy(state->window);
      return tl::unexpected("the set-up hook failed: " + done.error());
    }
  }

  gtk_widget_show_all(state->window);
  std::string start = std::string(kAssetOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(state->view, start.c_str());
  return std::unique_ptr<Application>(new Application(std::move(state)));
}

tl::expected<void, std::string> run(Builder builder, AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display"));
  ShellOptions options;
  std::function<void(Application&)> prepare;
#ifdef CORVEL_TEST_BUILD
  install_test_driver(options, prepare);
#endif
  auto application = Application::build(std::move(builder), std::move(context), std::move(options));
  if (!application) return tl::unexpected(application.error());
  if (prepare) prepare(**application);
  g_signal_connect(application.value()->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  process::end_program(0);
}

}  // namespace corvel::shell
