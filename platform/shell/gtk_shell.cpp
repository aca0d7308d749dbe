#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "process/program_end.hpp"
#include "shell/args.hpp"
#include "shell/asset_serving.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gui_thread.hpp"
#include "shell/shell_core.hpp"
#ifdef CORVEL_TEST_BUILD
#include "shell/test_driver.hpp"
#endif

namespace corvel::shell {

namespace {

// The thread that builds the window, which is the GUI thread.
std::atomic<std::thread::id> gui_thread;

}  // namespace

// Runs `fn` on the GUI thread (at once when called there). Any other thread queues it on the
// default main context: g_main_context_invoke would run it on the calling thread whenever that
// thread can take the context, which is free before and after the GUI loop runs and between the
// iterations of a loop driven step by step.
void on_gui_thread(std::function<void()> fn) {
  if (std::this_thread::get_id() == gui_thread.load() || g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

extern const char kBridgeScript[];

namespace {

constexpr const char* kMessageHandler = "corvel";

// How many renderer ends within kRendererWindow send the window to its recovery page.
constexpr std::size_t kRendererEndsForRecovery = 3;
constexpr std::chrono::seconds kRendererWindow{60};

}  // namespace

// Everything the window owns. Lives on the GUI thread; other threads reach it only through
// `on_gui_thread` with a weak reference.
struct Application::State : public ShellCore {
  State(AppContext context, Builder& builder) : ShellCore(std::move(context), builder) {}

  ShellObserver observer;
  GtkWidget* window{nullptr};
  WebKitWebView* view{nullptr};
  GObjectPtr<WebKitUserContentManager> content;
  std::string start_uri;
  std::string recovery_uri;
  ShellClock clock;
  std::deque<ShellClock::result_type> renderer_ends;

  std::shared_ptr<State> self() { return std::static_pointer_cast<State>(shared_from_this()); }
  void renderer_ended(WebKitWebProcessTerminationReason reason);
  // The renderer ends within the last kRendererWindow, by the clock now; older ones are dropped.
  std::size_t recent_renderer_ends();
  // The window is going: nothing reaches it or its view from now on, and the page's calls end.
  void window_destroyed();

 private:
  std::optional<std::string> page_address() const override {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (uri == nullptr) return std::nullopt;
    return std::string(uri);
  }
  void evaluate_script(const std::string& script) override {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void post_to_gui(std::function<void()> fn) override { on_gui_thread(std::move(fn)); }
};

namespace {

// One pending reply: answered exactly once, on the GUI thread.
struct ReplySlot {
  std::weak_ptr<Application::State> state;
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
};

void finish_reply(ReplySlot* slot, const std::string& command, const Answer& answer) {
  std::string envelope = reply_envelope(answer);
  on_gui_thread([slot, command, envelope = std::move(envelope), answer]() {
    std::unique_ptr<ReplySlot> owned(slot);
    auto value = adopt(jsc_value_new_string(slot->js.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(slot->reply, value.get());
    webkit_script_message_reply_unref(slot->reply);
    if (auto state = slot->state.lock(); state && state->observer.answered) state->observer.answered(command, answer);
  });
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
  }
  return "for an unknown reason";
}

}  // namespace

std::size_t Application::State::recent_renderer_ends() {
  const auto now = clock();
  while (!renderer_ends.empty() && now - renderer_ends.front() > kRendererWindow) renderer_ends.pop_front();
  return renderer_ends.size();
}

// The page is gone with its renderer: its calls end, and a new renderer loads the start page, as
// at a start. From the third end within a minute on, it loads the recovery page instead, each
// time, so the window always shows a live page; its "Try Corvel again" loads the start page, and
// once the minute has passed an end loads the start page again.
void Application::State::renderer_ended(WebKitWebProcessTerminationReason reason) {
  end_page();
  renderer_ends.push_back(clock());
  const bool recovering = recent_renderer_ends() >= kRendererEndsForRecovery;
  std::fprintf(stderr, "corvel: the page's renderer ended (%s); %s\n", termination_reason(reason),
               recovering ? "showing the recovery page" : "loading the start page again");
  webkit_web_view_load_uri(view, recovering ? recovery_uri.c_str() : start_uri.c_str());
}

void Application::State::window_destroyed() {
  view = nullptr;
  window = nullptr;
  end_page();
}

namespace {

// Answers one request of the asset scheme with `status` and `body`; `headers` (taken) may be null.
void finish_request(WebKitURISchemeRequest* request, int status, const char* phrase, const std::string& media_type,
                    std::string body, SoupMessageHeaders* headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), phrase);
  webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The headers every answer of a known page carries.
SoupMessageHeaders* policy_headers(const std::string& media_type, const std::string& security_policy) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", media_type.c_str());
  if (!security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", security_policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  // GET, and HEAD without its body; every other method is refused.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view verb = method != nullptr ? method : "GET";
  if (verb != "GET" && verb != "HEAD") {
    static const std::string kText = "text/plain; charset=utf-8";
    SoupMessageHeaders* headers = policy_headers(kText, state->context().security_policy);
    soup_message_headers_append(headers, "Allow", "GET, HEAD");
    return finish_request(request, 405, "Method Not Allowed", kText, "Method not allowed", headers);
  }
  // The path alone decides; any host but the asset host is not ours.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string prefix = std::string(kAssetOrigin) + "/";
  std::optional<ServedAsset> served;
  if (uri != nullptr && path != nullptr && std::string_view(uri).starts_with(prefix)) {
    served = serve_asset(state->context().assets, state->context().security_policy, path, random_nonce);
  }
  if (!served) return finish_request(request, 404, "Not Found", "text/plain; charset=utf-8", "Not found", nullptr);
  SoupMessageHeaders* headers = policy_headers(served->media_type, served->content_security_policy);
  std::string body = verb == "HEAD" ? std::string() : std::move(served->body);
  finish_request(request, 200, "OK", served->media_type, std::move(body), headers);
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
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return refuse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_asset_address(uri)) return refuse(uri);
    // No page comes back from the history: a page on screen is always one that loaded and set
    // up its listeners (the page cache is off too).
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) return refuse(uri);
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
  auto* slot = new ReplySlot{state->self(), reply, GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(js)))};
  // The whole string, by its length: a NUL inside it is part of the message (and makes it invalid).
  std::string text;
  if (jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize length = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    if (chars != nullptr) text.assign(chars, length);
    g_bytes_unref(bytes);
  }
  // Nothing may unwind into WebKit. A call that fails this way has been rejected as its
  // invocation ended.
  try {
    state->handle_call(std::move(text),
                       [slot](const std::string& command, Answer answer) { finish_reply(slot, command, answer); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvel: a bridge call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "corvel: a bridge call failed\n");
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new page starts without listeners, and the calls of the page before it end.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Application::State*>(data)->end_page();
}

void on_renderer_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Application::State*>(data)->renderer_ended(reason);
}

// Runs before the window destroys its view with it. GTK may still run sources that were ready
// before (events queued from workers, answers): they find no view.
void on_window_destroyed(GtkWidget*, gpointer data) { static_cast<Application::State*>(data)->window_destroyed(); }

// No page gets a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (state->observer.navigation_refused) state->observer.navigation_refused(uri ? uri : "");
  return nullptr;
}

// What the window's menu may offer: editing and copying, and spelling suggestions; named as
// tests see them. Null for every other item.
const char* offered(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "Cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "Paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "Paste as Plain Text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "Delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "Select All";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "Copy Link Location";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return "Spelling Guess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return "No Guesses Found";
    default:
      return nullptr;
  }
}

// Drops every separator that separates nothing.
void tidy_separators(WebKitContextMenu* menu) {
  bool after_item = false;
  WebKitContextMenuItem* pending = nullptr;
  std::vector<WebKitContextMenuItem*> extra;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      after_item = true;
      pending = nullptr;
    } else if (!after_item || pending != nullptr) {
      extra.push_back(item);
    } else {
      pending = item;
    }
  }
  if (pending != nullptr) extra.push_back(pending);
  for (auto* item : extra) webkit_context_menu_remove(menu, item);
}

void on_open_link(GSimpleAction*, GVariant* target, gpointer data) {
  static_cast<Application::State*>(data)->open_link(g_variant_get_string(target, nullptr));
}

// The web view's menu, cut down to what this window supports; a link's "Open Link" goes to the
// link command, as the page's own click would.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        offered(webkit_context_menu_item_get_stock_action(item)) == nullptr) {
      dropped.push_back(item);
    }
  }
  for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  if (state->opens_links() && webkit_hit_test_result_context_is_link(hit)) {
    auto action = adopt(g_simple_action_new("open-link", G_VARIANT_TYPE_STRING));
    g_signal_connect(action.get(), "activate", G_CALLBACK(on_open_link), state);
    const char* link = webkit_hit_test_result_get_link_uri(hit);
    webkit_context_menu_prepend(menu,
                                webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), "Open Link",
                                                                          g_variant_new_string(link ? link : "")));
  }
  tidy_separators(menu);
  if (state->observer.context_menu) {
    std::vector<std::string> labels;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
      if (webkit_context_menu_item_is_separator(item)) continue;
      const char* name = offered(webkit_context_menu_item_get_stock_action(item));
      labels.emplace_back(name != nullptr ? name : "Open Link");
    }
    state->observer.context_menu(labels);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // an empty menu is not shown
}

// No download ever opens a file: every one is cancelled as it starts.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  webkit_download_cancel(download);
  if (state->observer.download_cancelled) state->observer.download_cancelled(uri ? uri : "");
}

void add_script(WebKitUserContentManager* content, const std::string& source, WebKitUserContentInjectedFrames frames,
                WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

GObjectPtr<WebKitWebContext> make_web_context(const WebViewTuning& tuning) {
  if (tuning.memory_limit_mb == 0) return adopt(webkit_web_context_new());
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, tuning.memory_limit_mb);
  if (tuning.memory_poll_s > 0) webkit_memory_pressure_settings_set_poll_interval(pressure, tuning.memory_poll_s);
  auto web =
      adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  return web;
}

GObjectPtr<WebKitSettings> make_settings(const WebViewTuning& tuning) {
  auto web_settings = adopt(webkit_settings_new());
  WebKitSettings* settings = web_settings.get();
  // window.open reaches the navigation policy, which refuses every new window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (!tuning.page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!tuning.webgl) webkit_settings_set_enable_webgl(settings, FALSE);
  if (!tuning.webaudio) webkit_settings_set_enable_webaudio(settings, FALSE);
  if (!tuning.media) {
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
  }
  if (tuning.acceleration != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
    webkit_settings_set_hardware_acceleration_policy(settings, static_cast<WebKitHardwareAccelerationPolicy>(
                                                                   tuning.acceleration));
  }
  return web_settings;
}

// The window: title, default size, minimum and maximum size, icon.
GtkWidget* make_window(const WindowSettings& settings, const AppContext& ctx) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data_full(G_OBJECT(window), "corvel-label", g_strdup(settings.label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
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
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  const auto& icon = ctx.window_icon_rgba;
  unsigned iw = ctx.window_icon_width, ih = ctx.window_icon_height;
  if (iw > 0 && ih > 0 && icon.size() == static_cast<std::size_t>(iw) * ih * 4) {
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(iw),
                                                  static_cast<int>(ih), static_cast<int>(iw * 4)));
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  }
  return window;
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
  state_->add_test_command(std::move(name), std::move(body));
}

tl::expected<std::unique_ptr<Application>, std::string> Application::build(Builder builder, AppContext context,
                                                                           ShellOptions options) {
  gui_thread.store(std::this_thread::get_id());
  if (context.windows.empty()) return tl::unexpected(std::string("the context describes no window"));
  auto state = std::make_shared<State>(std::move(context), builder);
  const AppContext& ctx = state->context();
  const WindowSettings& settings = ctx.windows.front();
  state->start_uri = std::string(kAssetOrigin) + "/" + settings.url;
  state->recovery_uri =
      settings.recovery_url.empty() ? state->start_uri : std::string(kAssetOrigin) + "/" + settings.recovery_url;
  state->clock = options.clock ? options.clock : ShellClock(std::chrono::steady_clock::now);

  // The web context: the asset scheme, secure (crypto.subtle) and CORS-enabled; no downloads.
  const WebViewTuning& tuning = options.web_view;
  auto web = make_web_context(tuning);
  if (tuning.document_viewer_cache) webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web.get(), scheme.c_str(), serve_scheme, state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web.get(), "download-started", G_CALLBACK(on_download), state.get());

  // The bridge, then the plug-ins' scripts, in the top frame only, at document start: no frame
  // inside a page gets a bridge of its own.
  state->content = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = state->content.get();
  // A context that lists bridge scripts enables the global bridge.
  if (!ctx.bridge_scripts.empty()) {
    add_script(content, kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  }
  for (const auto& plugin : state->installed_plugins()) {
    for (const auto& source : plugin->scripts()) {
      add_script(content, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    }
  }
  for (const auto& source : options.test_scripts) {
    add_script(content, source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr)) {
    return tl::unexpected(std::string("the script-message handler could not be registered"));
  }
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(on_call), state.get());

  auto web_settings = make_settings(tuning);
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                             content, "settings", web_settings.get(), nullptr));
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
  g_signal_connect(state->view, "create", G_CALLBACK(on_create), state.get());
  g_signal_connect(state->view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(state->view, "context-menu", G_CALLBACK(on_context_menu), state.get());
  g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(on_renderer_ended), state.get());

  state->window = make_window(settings, ctx);
  g_signal_connect(state->window, "destroy", G_CALLBACK(on_window_destroyed), state.get());
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));

  for (auto& plugin : state->installed_plugins()) plugin->install(*state);
  if (const auto& hook = builder.setup_hook()) {
    if (auto done = hook(*state); !done) {
      gtk_widget_destroy(state->window);
      return tl::unexpected("the set-up hook failed: " + done.error());
    }
  }

  gtk_widget_show_all(state->window);
  webkit_web_view_load_uri(state->view, state->start_uri.c_str());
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
