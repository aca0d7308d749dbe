// The real window under a display (Xvfb in CI): policy, bridge, events, permissions, navigation
// policy, window geometry, dialogs and the link-click script.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "shell/gtk_shell.hpp"
#include "shell/gui_thread.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"
#include "shell/testing/fake_app.hpp"
#include "shell/testing/gui_loop.hpp"

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;
using corvel::shell::testing::wait_until;

// Under script-src 'self' the page's /app.js runs while its inline script is blocked. img-src
// admits data: images, and example.com is in neither img-src nor connect-src, so
// PageLoadsUnderItsPolicy expects its image and fetch to be refused.
const std::string kPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https://api.corvel.invalid";

// A one-pixel PNG.
const char* kDataImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The buffer is sized to Brotli's upper bound for the input, plus 16 bytes of slack, so one call
// can hold the whole result.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // size goes in as the room in the buffer and comes back as the number of bytes written; the
  // resize below then cuts the vector to that length.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The embedded pages of the test window.
struct TestAssets {
  // A deque leaves its elements in place when it grows, so the data pointers handed to the table
  // stay valid as later pages are added. The keys need the same care: a short string keeps its
  // characters inside the object, and a growing vector would move it.
  std::deque<std::vector<std::uint8_t>> bytes;
  std::deque<std::string> keys;
  AssetTable table;
  void add(const std::string& key, const std::string& text) {
    bytes.push_back(compress(text));
    keys.push_back(key);
    // Both sides must be pushed first, because the entry is made from the elements stored in the
    // deques and not from the arguments. The size is that of the compressed bytes.
    table.entries.push_back({keys.back(), bytes.back().data(), bytes.back().size()});
  }
};

std::shared_ptr<TestAssets> test_assets() {
  auto assets = std::make_shared<TestAssets>();
  // The ids matter: browsers expose them as globals, so the tests write blank, handled and dataimg
  // directly. The script /app.js stands before the inline script so that its violation listener
  // exists when the inline one is blocked.
  assets->add("/app.html",
              std::string("<!doctype html><html><head><title>page</title></head><body>") +
                  "<a id=\"blank\" target=\"_blank\" href=\"https://example.com/blank\">blank</a>"
                  "<a id=\"handled\" class=\"handled\" target=\"_blank\" href=\"https://example.com/h\">h</a>"
                  "<img id=\"dataimg\" src=\"" +
                  kDataImage +
                  "\">"
                  "<script src=\"/app.js?v=1234abcd\"></script>"
                  "<script>window.inlineRan = true;</script></body></html>");
  assets->add("/app.js",
              "window.appRan = true;\n"
              "window.violations = [];\n"
              "document.addEventListener('securitypolicyviolation', function (e) {\n"
              "  window.violations.push(e.effectiveDirective + ' ' + e.blockedURI); });\n"
              "document.addEventListener('click', function (e) {\n"
              "  var a = e.target.closest && e.target.closest('a.handled'); if (a) e.preventDefault(); });\n"
              "window.frameMessages = [];\n"
              "window.addEventListener('message', function (e) { window.frameMessages.push(e.data); });\n");
  assets->add("/frame.html", "<!doctype html><p>frame</p><script src=\"/frame.js\"></script>");
  // Reports to its parent whether it sees the bridge: 'absent' without one, otherwise the outcome
  // of a call. The page collects these messages in frameMessages.
  assets->add("/frame.js",
              "if (!window.__CORVEL__) parent.postMessage({ bridge: 'absent' }, '*');\n"
              "else window.__CORVEL__.core.invoke('is_desktop', {}).then(\n"
              "  function (v) { parent.postMessage({ ok: v }, '*'); },\n"
              "  function (e) { parent.postMessage({ error: e }, '*'); });\n");
  // /app.html is listed with no hashes, and the tests expect its inline script to stay blocked.
  assets->table.page_hashes = {{"/app.html", {}}};
  return assets;
}

// The context describes one window and takes its pages from the given table, whose data pointers
// lead into the TestAssets that made it. That object has to outlive the application.
AppContext test_context(const AssetTable& table, std::string policy = kPolicy) {
  AppContext context;
  context.package.name = "Corvel";
  context.package.version = "0.5.0";
  context.identifier = "app.halvoreen.desktop";
  // The window opens at 1100 by 760 and may shrink to 380 by 480; TitleDefaultAndMinimumSizeHold
  // checks these same four numbers.
  context.windows = {WindowSettings{"main", "app.html", "Corvel", 1100, 760, 380, 480, std::nullopt, std::nullopt, {}}};
  context.security_policy = std::move(policy);
  // Permission is given for single commands, not whole groups: event:listen is allowed while
  // event:emit is refused. The test program's own commands, such as echo, are answered without an
  // entry here.
  context.allowed_commands = {{"event", "listen"}, {"event", "unlisten"}, {"app", "version"}};
  context.assets = table;
  // 32 by 32 pixels at four bytes each make 4096 bytes, all 0xff, which is an opaque white icon.
  context.window_icon_rgba.assign(32 * 32 * 4, 0xff);
  context.bridge_scripts = {"core", "dialog", "opener", "updater"};
  return context;
}

// Runs a real application for one test. A test calls start first, then drives the page through
// script or invoke; a call travels over the bridge to handle, and its answer comes back both as
// the page's promise and, through the observer, in answered_. The test thread is also the GUI
// thread, so nothing moves unless the test runs the event loop, which it does by waiting.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, since Application::build needs GTK initialised.
  // Without a display gtk_init_check returns false, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display"; }

  void start(std::string policy = kPolicy) {
    assets_ = test_assets();
    Builder builder;
    builder.plugin(dialog_plugin())
        .plugin(opener_plugin({true, opener_}))
        .plugin(updater_plugin())
        .setup([](App&) -> SetupResult { return {}; })
        .invoke_handler([this](Invocation& call, App& app) { return handle(call, app); });
    auto built = Application::build(std::move(builder), test_context(assets_->table, std::move(policy)));
    ASSERT_TRUE(built) << built.error();
    application_ = std::move(*built);
    // The functions follow the order of ShellObserver: answered, then navigation_refused. The two
    // nullptr leave context_menu and download_cancelled empty.
    application_->set_observer(
        {[this](const std::string& name, const Answer& answer) { answered_.emplace_back(name, answer); },
         [this](const std::string& uri) { refused_.push_back(uri); }, nullptr, nullptr});
    // The loading check comes first, so a script is sent only once the load has ended. loaded()
    // then waits in a loop of its own, nested in this one, and confirms that /app.js really ran.
    ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view()) && loaded(); }));
  }

  // The strict comparison yields false, not null, while appRan is undefined; the text compared is
  // JSON.
  bool loaded() { return script("return window.appRan === true") == "true"; }

  // The command handler of the test program.
  bool handle(Invocation& call, App&) {
    if (call.command() == "echo") {
      // The arguments arrive as Json and the answer leaves as a Record, so the value crosses
      // between the two types as text.
      call.resolve(Record::parse(std::get<Json>(call.payload()).dump()));
      return true;
    }
    if (call.command() == "fail") {
      call.reject_with_text("That did not work.");
      return true;
    }
    if (call.command() == "later") {  // answered from another thread
      // The call is only lent to this function, so it is moved into shared ownership before the
      // worker takes it. Returning true says the command was taken, not that it has been answered.
      auto owned = std::make_shared<Invocation>(std::move(call));
      std::thread([owned] { owned->resolve(Record("from a worker")); }).detach();
      return true;
    }
    if (call.command() == "drop") {  // dropped unanswered on another thread
      // The call is destroyed by whichever owner lets go last, this function or the worker. Nobody
      // resolves it, and the page is expected to get "The command ended without an answer."
      auto owned = std::make_shared<Invocation>(std::move(call));
      std::thread([owned]() mutable { owned.reset(); }).detach();
      return true;
    }
    // False means the name is unknown here; the page then sees "Command no_such_command not
    // found".
    return false;
  }

  // Asked for afresh each time, because the application gives nullptr once its window is
  // destroyed.
  WebKitWebView* view() { return application_->web_view(); }

  // Runs an async function body in the page and gives its JSON-encoded result.
  std::string script(const std::string& body) {
    // The callback reaches this local through its data pointer and sets done last, after the text,
    // as done is what the wait watches.
    struct Result {
      bool done = false;
      std::string text;
    } result;
    // The inner async function lets a body use both await and return. The result is JSON text, so
    // a string keeps its quotes: returning 'blocked' gives "blocked" with the quotes included.
    // JSON.stringify(undefined) gives no text, hence the null for a body that returns nothing.
    std::string wrapped =
        "var v = await (async () => { " + body + " })(); return JSON.stringify(v === undefined ? null : v);";
    // Length -1 means the text ends at its null byte. The null world name selects the page's own
    // script world, without which window.appRan and the bridge would not be visible.
    webkit_web_view_call_async_javascript_function(
        view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          // The finish call hands over either a value or an error. The value, the string taken
          // from it and the error each belong to the callback and are released here.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            // The prefix makes a failed script recognisable in a test's output, and it is not
            // valid JSON.
            out->text = std::string("script error: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          out->done = true;
        },
        &result);
    // Waiting runs the event loop, which the callback needs in order to be called at all.
    EXPECT_TRUE(wait_until([&] { return result.done; }));
    return result.text;
  }

  // invoke(name, args) in the page: {"ok": value} or {"error": rejection}.
  Json invoke(const std::string& name, const std::string& args_js = "{}") {
    // The name is quoted and escaped through Json, but args_js is pasted in as a JavaScript
    // expression. That lets a test write "(blank.click(), {})" to act in the page just before the
    // call. The catch turns a rejection into ordinary data.
    std::string text = script("try { return { ok: await window.__CORVEL__.core.invoke(" + Json(name).dump() + ", " +
                              args_js + ") }; } catch (e) { return { error: e }; }");
    // With exceptions turned off, text that is not JSON gives a discarded value.
    return Json::parse(text, nullptr, false);
  }

  // Matches the whole address. The list grows throughout a test, so each case uses an address of
  // its own.
  bool was_refused(const std::string& uri) {
    return std::find(refused_.begin(), refused_.end(), uri) != refused_.end();
  }

  // Shared with the opener plug-in given to the builder, so a test can see what would have been
  // opened.
  std::shared_ptr<testing::RecordingOpener> opener_ = std::make_shared<testing::RecordingOpener>();
  // Declared before application_ and so destroyed after it, which keeps the page bytes alive as
  // long as the application.
  std::shared_ptr<TestAssets> assets_;
  std::unique_ptr<Application> application_;
  std::vector<std::pair<std::string, Answer>> answered_;
  std::vector<std::string> refused_;
};

TEST_F(WindowTest, PageLoadsUnderItsPolicy) {
  start();
  EXPECT_EQ(script("return location.href"), "\"corvel://localhost/app.html\"");
  EXPECT_EQ(script("return window.inlineRan === undefined"), "true");  // inline script blocked
  // crypto.subtle exists only in secure contexts, so this shows that the asset scheme counts as
  // one.
  EXPECT_EQ(script("return isSecureContext && !!crypto.subtle"), "true");
  EXPECT_EQ(script("return typeof window.__CORVEL_INTERNALS__"), "\"object\"");
  // A data: image loads; an image from another origin does not.
  EXPECT_TRUE(wait_until([&] { return script("return dataimg.complete") == "true"; }));
  // complete is also true for an image that failed, so the width decides: 1 for the loaded pixel,
  // 0 for a failure.
  EXPECT_EQ(script("return dataimg.naturalWidth"), "1");
  EXPECT_EQ(script("var i = new Image(); i.src = 'https://example.com/x.png'; "
                   "await new Promise(function (r) { i.onload = r; i.onerror = r; }); return i.naturalWidth"),
            "0");
  // Own-origin fetch works, a foreign one is blocked.
  EXPECT_EQ(script("return (await fetch('/app.js?v=x')).status"), "200");
  // An unknown path gets a real 404 response; a fetch the policy blocks rejects instead, which the
  // next check catches.
  EXPECT_EQ(script("return (await fetch('/missing.js')).status"), "404");
  EXPECT_EQ(script("try { await fetch('https://example.com/'); return 'loaded'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  // Read last, after the inline script, the image and the fetch have each had their chance to be
  // reported.
  std::string violations = script("return window.violations");
  EXPECT_NE(violations.find("script-src-elem"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src https://example.com"), std::string::npos) << violations;
  EXPECT_NE(violations.find("img-src https://example.com/x.png"), std::string::npos) << violations;
}

TEST_F(WindowTest, InvokeResolvesRejectsAndAlwaysAnswers) {
  start();
  EXPECT_EQ(invoke("echo", "{a: [1, 'x'], b: null}"), Json::parse(R"({"ok":{"a":[1,"x"],"b":null}})"));
  EXPECT_EQ(invoke("fail"), Json::parse(R"({"error":"That did not work."})"));
  EXPECT_EQ(invoke("later"), Json::parse(R"({"ok":"from a worker"})"));
  EXPECT_EQ(invoke("drop"), Json::parse(R"({"error":"The command ended without an answer."})"));
  EXPECT_EQ(invoke("no_such_command"), Json::parse(R"({"error":"Command no_such_command not found"})"));
  // The test's handler does not know this name; the answer is the package version set in
  // test_context.
  EXPECT_EQ(invoke("app:version"), Json::parse(R"({"ok":"0.5.0"})"));
  EXPECT_EQ(script("return await window.__CORVEL__.app.getVersion()"), "\"0.5.0\"");
  // Arguments that cannot travel reject with a plain string too.
  EXPECT_EQ(script("var o = {}; o.self = o; try { await __CORVEL__.core.invoke('echo', o); } "
                   "catch (e) { return typeof e; }"),
            "\"string\"");
}

TEST_F(WindowTest, PluginCommandsAreRefusedByThePermissionCheck) {
  start();
  for (const char* name : {"opener:open_url", "dialog:message", "dialog:open", "updater:check", "event:emit"}) {
    SCOPED_TRACE(name);
    // The expected text comes from not_allowed, so the wording is not repeated here.
    EXPECT_EQ(invoke(name, "{url: 'https://example.com/'}"), Json({{"error", not_allowed(name)}}));
  }
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(WindowTest, NativeEventsReachListenersFromAnyThread) {
  start();
  EXPECT_EQ(script("window.got = []; window.stop = await __CORVEL__.event.listen('corvel://test', "
                   "function (e) { got.push(e); }); return typeof stop"),
            "\"function\"");
  // The join ends before this thread runs the loop again, so the event has to be queued for it.
  // got and stop live on window because each script call has its own function scope.
  std::thread([&] { application_->app().emit("corvel://test", Record::parse(R"({"phase":"started","n":1})")); }).join();
  ASSERT_TRUE(wait_until([&] { return script("return got.length") == "1"; }));
  Json got = Json::parse(script("return got[0]"));
  EXPECT_EQ(got["event"], "corvel://test");
  EXPECT_EQ(got["payload"], Json::parse(R"({"phase":"started","n":1})"));
  EXPECT_TRUE(got["id"].is_number());

  // After unlisten nothing more arrives (a second listener proves later events are delivered).
  script(
      "await stop(); window.other = []; await __CORVEL__.event.listen('corvel://other', "
      "function (e) { other.push(e); }); return null");
  // The unheard event is sent first: once the later one has arrived, the earlier one has had its
  // turn, and got must still hold one entry.
  application_->app().emit("corvel://test", Record(2));
  application_->app().emit("corvel://other", Record(3));
  ASSERT_TRUE(wait_until([&] { return script("return other.length") == "1"; }));
  EXPECT_EQ(script("return got.length"), "1");
}

// Events that workers queued just before the window went, and that GTK runs after it, reach
// nothing: no call into the destroyed view (GLib would log it as a critical, or it crashes).
TEST_F(WindowTest, EventsQueuedAsTheWindowGoesReachNothing) {
  start();
  EXPECT_EQ(script("await __CORVEL__.event.listen('corvel://test', function () {}); return true"), "true");
  std::thread([&] {
    for (int n = 0; n < 100; ++n) application_->app().emit("corvel://test", Record(n));
  }).join();
  // Static because a handler passed as a C function pointer cannot capture. It is reset below
  // since it keeps its value if the test is repeated in one process.
  static std::atomic<int> criticals{0};
  criticals = 0;
  const GLogFunc before = g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if ((level & G_LOG_LEVEL_CRITICAL) != 0) ++criticals;
        g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);
  // The worker has been joined and the loop has not run since, so work it queued is still pending
  // when the window goes.
  gtk_widget_destroy(GTK_WIDGET(application_->window()));
  // Runs what is pending without blocking, and stops when an iteration finds nothing to dispatch.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The handler is process-wide, so the earlier one is put back before the checks.
  g_log_set_default_handler(before, nullptr);
  EXPECT_EQ(application_->web_view(), nullptr);
  EXPECT_EQ(criticals.load(), 0);
}

TEST_F(WindowTest, NavigationOffTheAssetOriginIsRefused) {
  // A policy without frame-src lets the navigation policy alone stand for the iframe.
  start("script-src 'self'");
  script("location.href = 'https://example.com/outside'; return null");
  // The script returns before the navigation is decided, so the test waits for the refusal before
  // going on.
  ASSERT_TRUE(wait_until([&] { return was_refused("https://example.com/outside"); }));
  script(
      "var f = document.createElement('iframe'); f.src = 'https://example.com/frame'; "
      "document.body.appendChild(f); return null");
  ASSERT_TRUE(wait_until([&] { return was_refused("https://example.com/frame"); }));
  script("window.open('https://example.com/popup'); return null");
  ASSERT_TRUE(wait_until([&] { return was_refused("https://example.com/popup"); }));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "corvel://localhost/app.html");
  EXPECT_EQ(script("return location.href"), "\"corvel://localhost/app.html\"");
}

// The asset scheme answers GET, HEAD without a body, and 405 to every other method; each answer
// carries the policy headers.
TEST_F(WindowTest, TheAssetSchemeAnswersByMethod) {
  start();
  // Each method yields status, whether there is a body, whether the policy header is present,
  // cache-control and allow. A missing header reads as null.
  Json got =
      Json::parse(script("var out = {}; for (var m of ['GET', 'HEAD', 'POST', 'PUT', 'DELETE']) {"
                         " var r = await fetch('/app.html', {method: m}); var body = await r.text();"
                         " out[m] = [r.status, body.length > 0, !!r.headers.get('content-security-policy'),"
                         "  r.headers.get('cache-control'), r.headers.get('allow')]; } return out;"));
  EXPECT_EQ(got["GET"], Json::parse(R"([200, true, true, "no-store", null])"));
  EXPECT_EQ(got["HEAD"], Json::parse(R"([200, false, true, "no-store", null])"));
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(got[method], Json::parse(R"([405, true, true, "no-store", "GET, HEAD"])")) << method;
  }
}

TEST_F(WindowTest, AFrameInsideThePageGetsNoBridge) {
  // A policy without frame-src or script-src: the shell alone keeps the frames out.
  start("img-src 'self'");
  // An embedded page in a frame, same-origin or sandboxed, is refused: the pages may not be framed.
  for (const char* src : {"/frame.html?same-origin", "/frame.html?sandboxed"}) {
    SCOPED_TRACE(src);
    // The query strings keep the two refused addresses apart, so the first frame's refusal cannot
    // satisfy the second wait.
    script(std::string("var f = document.createElement('iframe'); ") +
           (std::string_view(src).ends_with("sandboxed") ? "f.sandbox = 'allow-scripts'; " : "") + "f.src = '" + src +
           "'; document.body.appendChild(f); return null");
    ASSERT_TRUE(wait_until([&] { return was_refused(std::string("corvel://localhost") + src); }));
  }
  // A frame that the page fills itself (no navigation, no response) runs the page's script
  // without a bridge.
  script(
      "var f = document.createElement('iframe'); document.body.appendChild(f); "
      "var s = f.contentDocument.createElement('script'); s.src = '/frame.js'; "
      "f.contentDocument.head.appendChild(s); return null");
  // With a bridge the script would report ok or error instead, so a message arrives either way and
  // the wait does not depend on the outcome.
  ASSERT_TRUE(wait_until([&] { return script("return frameMessages.length") == "1"; }));
  EXPECT_EQ(Json::parse(script("return frameMessages[0].bridge")), "absent");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "corvel://localhost/app.html");
  // The page itself still gets its answers, and a page it opens in its own place gets the bridge.
  EXPECT_EQ(invoke("echo", "{}"), Json::parse(R"({"ok":{}})"));
  script("location.href = '/frame.html?top'; return null");
  // Checking only for the end of loading could succeed before the navigation has begun; the
  // address shows that the new page is in place.
  ASSERT_TRUE(wait_until([&] {
    return std::string(webkit_web_view_get_uri(view())) == "corvel://localhost/frame.html?top" &&
           !webkit_web_view_is_loading(view());
  }));
  EXPECT_EQ(invoke("echo", "{}"), Json::parse(R"({"ok":{}})"));
}

TEST_F(WindowTest, TitleDefaultAndMinimumSizeHold) {
  start();
  GtkWindow* window = application_->window();
  EXPECT_STREQ(gtk_window_get_title(window), "Corvel");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 760);
  gtk_window_resize(window, 100, 100);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // Resizing takes effect later, in the loop. The wait ends at the first change of either side,
  // and the request for 100 by 100 must have stopped at the minimum.
  ASSERT_TRUE(
      wait_until([&] { return gdk_window_get_width(surface) != 1100 || gdk_window_get_height(surface) != 760; }));
  EXPECT_EQ(gdk_window_get_width(surface), 380);
  EXPECT_EQ(gdk_window_get_height(surface), 480);
  EXPECT_NE(gtk_window_get_icon(window), nullptr);
}

// In both calls the comma expression clicks before the echo is sent, so the echo's answer marks
// the point at which answered_ is examined.
TEST_F(WindowTest, LinkClickScriptOpensNothing) {
  start();
  // A _blank link the page left alone: the script calls the opener's command, which is refused.
  EXPECT_EQ(invoke("echo", "(blank.click(), {})"), Json::parse(R"({"ok":{}})"));
  // A link the page handled itself: the script stays out.
  EXPECT_EQ(invoke("echo", "(handled.click(), {})"), Json::parse(R"({"ok":{}})"));
  int opener_calls = 0;
  for (const auto& [name, answer] : answered_) {
    if (name != kOpenerOpenUrl) continue;
    ++opener_calls;
    // error() may be read only when there is no value, so this must stop the test first.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Record(not_allowed(kOpenerOpenUrl)));
  }
  // One call from two clicks: the untouched link made it and the handled link made none.
  EXPECT_EQ(opener_calls, 1);
  EXPECT_TRUE(opener_->opened().empty());
}

// Gives the last visible top-level window of the type or a subtype, or nullptr if there is none,
// so it can be polled. Only the list is freed; the widget is borrowed and stays GTK's.
GtkWidget* find_toplevel(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  g_list_free(all);
  return found;
}

TEST_F(WindowTest, WorkPostedFromAJobThreadRunsOnTheGuiThread) {
  start();
  // The job thread posts while this thread is outside the loop, with the main context free.
  std::atomic<std::thread::id> ran_on;
  // The join comes before this thread enters the loop, so on_gui_thread must return without
  // waiting for its work; otherwise the test would hang here.
  std::thread([&] { on_gui_thread([&] { ran_on = std::this_thread::get_id(); }); }).join();
  // A default thread id belongs to no running thread and so stands for "not yet run".
  ASSERT_TRUE(wait_until([&] { return ran_on.load() != std::thread::id(); }));
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
}

TEST_F(WindowTest, DialogsBlockAJobThreadUntilAnswered) {
  start();
  Dialogs& dialogs = application_->app().dialogs();
  for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    // The question blocks its caller until answered, so it runs on a thread of its own while this
    // one keeps the loop going to show the dialog.
    auto answer = std::async(std::launch::async,
                             [&] { return dialogs.ask_ok_cancel("Corvel", "Allow this command once?", nullptr); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] { return (dialog = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Cancel is the default button, so pressing Enter does not grant the request.
    EXPECT_TRUE(gtk_widget_has_default(cancel));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), application_->window());
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    // Polls with zero wait because get() would block the loop while the answer may still need it.
    ASSERT_TRUE(wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), response == GTK_RESPONSE_OK);
  }

  auto picked = std::async(std::launch::async, [&] { return dialogs.pick_folder("Choose a project folder"); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(wait_until([&] { return (chooser = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a project folder");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_until([&] { return picked.wait_for(0s) == std::future_status::ready; }));
  // A cancelled choice comes back as an empty result.
  EXPECT_FALSE(picked.get().has_value());
}

}  // namespace
}  // namespace corvel::shell
