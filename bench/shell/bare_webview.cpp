// The peer of corvel in the benchmarks: a bare WebKitGTK window that serves files of one folder
// under a custom scheme, loads app.html and either reports at DOMContentLoaded ("dom") or runs
// 1000 sequential calls through a bare script-message handler with reply ("invokes"), or stays
// open with the page loaded until it is ended ("stay", for the memory figures). With "page" it loads
// the address given instead of a folder and stays open (the memory run of memory.mjs).
//   bench_bare_webview <folder> dom|invokes|stay
//   bench_bare_webview <address> page
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string folder;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = folder + webkit_uri_scheme_request_get_path(request);
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto* body = new std::string(text.str());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const char* type = path.ends_with(".html") ? "text/html" : path.ends_with(".js") ? "text/javascript" : "text/plain";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":true}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  _exit(0);
}

const char* kDomScript =
    "(function () { function done() { webkit.messageHandlers.report.postMessage('{}'); }"
    " if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', done); else done(); })();";
const char* kInvokeScript =
    "(async function () { var h = webkit.messageHandlers.call; for (var i = 0; i < 50; i++) JSON.parse(await h.postMessage('{}'));"
    " var t0 = performance.now(); for (var j = 0; j < 1000; j++) JSON.parse(await h.postMessage(JSON.stringify({cmd: 'is_desktop', args: {}})));"
    " var us = (performance.now() - t0) * 1000 / 1000;"
    " webkit.messageHandlers.report.postMessage(JSON.stringify({usPerCall: us})); })();";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) return 2;
  folder = argv[1];
  std::string mode = argv[2];
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "call", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "report", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::call", G_CALLBACK(on_call), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::report", G_CALLBACK(on_report), nullptr);
  if (mode != "stay" && mode != "page") {
    WebKitUserScript* script =
        webkit_user_script_new(mode == "dom" ? kDomScript : kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), mode == "page" ? argv[1] : "bare://localhost/app.html");
  gtk_main();
  return 1;
}
