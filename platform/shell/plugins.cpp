/*
 * Connects GTK dialogs, GIO link launching and the updater's settings to the application as
 * plug-ins. Installing a plug-in hands its service or settings to the host, which the rest of the
 * program then uses. A dialog call builds its window on the GUI thread and blocks the caller until
 * the response handler passes an answer back through a shared wait state. Such a call therefore
 * must not come from the GUI thread, whose loop has to stay free to deliver the response.
 */
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "shell/gui_thread.hpp"

namespace corvel::shell {

extern const char kLinkClickScript[];

namespace {

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void install(PluginHost& host) override {
    // The parent is looked up anew for each dialog rather than at installation, when the window
    // need not exist yet.
    host.provide_dialogs(std::make_shared<GtkDialogs>([] {
      // The application's window "main" (the first toplevel that carries a label).
      GList* toplevels = gtk_window_list_toplevels();
      GtkWindow* parent = nullptr;
      for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (g_object_get_data(G_OBJECT(it->data), "corvel-label") != nullptr) {
          parent = GTK_WINDOW(it->data);
          break;
        }
      }
      // Frees the list cells only; the windows in it are not owned here.
      g_list_free(toplevels);
      return parent;
    }));
  }
};

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(OpenerOptions options) : options_(std::move(options)) {
    // Fills in the default once, so that install and handle share one opener that is never null
    // through omission.
    if (!options_.opener) options_.opener = std::make_shared<GioLinkOpener>();
  }
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> scripts() const override {
    if (!options_.link_click_script) return {};
    return {std::string(kLinkClickScript)};
  }
  void install(PluginHost& host) override { host.provide_opener(options_.opener); }
  // Its own command "opener:open_url" is reachable only if an allow-list granted it.
  bool handle(Invocation& call, App&) override {
    // False tells the shell that the command is not known here, and it goes on to its "not found"
    // answer. Once the name matches, the result is true even for a rejected call, because the call
    // has been answered.
    if (call.command() != "opener:open_url") return false;
    // The payload may hold raw bytes instead of JSON, in which case the pointer is null and the
    // call is rejected like one without a "url" string.
    const auto* args = std::get_if<Json>(&call.payload());
    if (args == nullptr || !args->is_object() || !args->contains("url") || !(*args)["url"].is_string()) {
      call.reject_with_text("invalid args `url` for command `opener:open_url`");
      return true;
    }
    auto opened = options_.opener->open((*args)["url"].get<std::string>());
    if (opened) {
      call.resolve(Record(nullptr));
    } else {
      call.reject_with_text(opened.error());
    }
    return true;
  }

 private:
  OpenerOptions options_;
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  void install(PluginHost& host) override {
    // Settings are read leniently: a missing or wrongly typed entry leaves its field empty and
    // raises no error. In an endpoint list such as ["a", 5, "b"] the number is skipped and "a" and
    // "b" are kept.
    auto settings = std::make_shared<UpdaterSettings>();
    const Json& all = host.context().plugins;
    if (auto updater = all.find("updater"); updater != all.end() && updater->is_object()) {
      if (auto endpoints = updater->find("endpoints"); endpoints != updater->end() && endpoints->is_array()) {
        for (const auto& endpoint : *endpoints) {
          if (endpoint.is_string()) settings->endpoints.push_back(endpoint.get<std::string>());
        }
      }
      if (auto key = updater->find("pubkey"); key != updater->end() && key->is_string()) {
        settings->pubkey = key->get<std::string>();
      }
      if (auto windows = updater->find("windows"); windows != updater->end() && windows->is_object()) {
        if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string()) {
          settings->install_mode = mode->get<std::string>();
        }
      }
    }
    // Registered before the hook runs, so the hook can already find the settings in the state map.
    host.app().plugins().put<UpdaterSettings>(settings);
    if (options_.register_state) options_.register_state(host.app().plugins(), *settings);
  }

 private:
  UpdaterOptions options_;
};

// Runs `fn` on the GUI thread and blocks the calling thread until it calls `done`.
template <class T>
T on_gui_and_wait(std::function<void(std::function<void(T)> done)> fn) {
  // Shared by the waiting thread and the callback, so that a copy of the callback still held after
  // the wait has returned does not point at a dead stack frame.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto wait = std::make_shared<Wait>();
  auto done = [wait](T value) {
    {
      // The value is set under the mutex, so the waiter cannot miss it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(wait->mutex);
      wait->value = std::move(value);
    }
    wait->cv.notify_all();
  };
  on_gui_thread([fn = std::move(fn), done] { fn(done); });
  std::unique_lock lock(wait->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  wait->cv.wait(lock, [&] { return wait->value.has_value(); });
  return std::move(*wait->value);
}

// What an open message dialog answers to, and the closer that may close it.
struct MessageAnswer {
  std::function<void(bool)> done;
  std::shared_ptr<DialogCloser> closer;
};

void on_message_response(GtkDialog* self, gint response, gpointer data) {
  auto* answer = static_cast<MessageAnswer*>(data);
  // Detach first so that the destroy below cannot answer twice.
  g_signal_handlers_disconnect_by_data(self, data);
  // Replaces the cancel action with an empty one before the dialog goes, as there is nothing left
  // to close.
  if (answer->closer) answer->closer->on_close(nullptr);
  // Closing the window or pressing Escape counts as Cancel, because every response other than OK
  // gives false.
  answer->done(response == GTK_RESPONSE_OK);
  delete answer;
  gtk_widget_destroy(GTK_WIDGET(self));
}

// The closer's action for `dialog`: a Cancel response on the GUI thread, if the dialog is still
// there by then.
std::function<void()> cancel_later(GtkWidget* dialog) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), dialog);
  return [weak] {
    on_gui_thread([weak] {
      // Gives a strong reference, or null if the dialog is gone; the strong one keeps the dialog
      // alive through the response, whose handler destroys it, and is released afterwards.
      if (auto* open = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()))) {
        gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
        g_object_unref(open);
      }
    });
  };
}

void on_folder_response(GtkNativeDialog* self, gint response, gpointer data) {
  using Picked = std::optional<PickedFolder>;
  auto* answer = static_cast<std::function<void(Picked)>*>(data);
  g_signal_handlers_disconnect_by_data(self, data);
  // Stays empty on Cancel, which the caller sees as no folder picked.
  Picked picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* files = GTK_FILE_CHOOSER(self);
    // The file name is null for a location without a local path, such as a network share, and the
    // URI is taken instead. GTK hands over both strings, so they are freed here.
    if (char* path = gtk_file_chooser_get_filename(files)) {
      picked = PickedFolder{PickedFolder::Form::path, path};
      g_free(path);
    } else if (char* uri = gtk_file_chooser_get_uri(files)) {
      picked = PickedFolder{PickedFolder::Form::url, uri};
      g_free(uri);
    }
  }
  (*answer)(std::move(picked));
  delete answer;
  // Not inside its own signal emission: the chooser goes once the emission has ended.
  g_idle_add(
      [](gpointer chooser) -> gboolean {
        g_object_unref(chooser);
        return G_SOURCE_REMOVE;
      },
      self);
}

}  // namespace

tl::expected<void, std::string> GioLinkOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // Copied into a string first, because clearing the error frees its message.
    std::string description = error != nullptr ? error->message : "the default handler could not be started";
    g_clear_error(&error);
    return tl::unexpected(description);
  }
  return {};
}

bool GtkDialogs::ask_ok_cancel(const std::string& title, const std::string& text,
                               const std::shared_ptr<DialogCloser>& closer) {
  auto parent = parent_;
  return on_gui_and_wait<bool>([parent, title, text, closer](std::function<void(bool)> done) {
    // A close that arrived before this ran on the GUI thread answers false, and no dialog appears.
    if (closer && closer->closed()) return done(false);
    GtkWindow* owner = parent ? parent() : nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* answer = new MessageAnswer{std::move(done), closer};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), answer, nullptr, GConnectFlags{});
    gtk_widget_show_all(dialog);
    // A close that came meanwhile answers at once.
    if (closer) closer->on_close(cancel_later(dialog));
  });
}

std::optional<PickedFolder> GtkDialogs::pick_folder(const std::string& title) {
  auto parent = parent_;
  using Picked = std::optional<PickedFolder>;
  return on_gui_and_wait<Picked>([parent, title](std::function<void(Picked)> done) {
    GtkWindow* owner = parent ? parent() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Owned by the response handler, which deletes it after the call. The native chooser is
    // likewise the caller's to release, unlike a toplevel window, which GTK owns.
    auto* callback = new std::function<void(Picked)>(std::move(done));
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_folder_response), callback, nullptr, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> opener_plugin(OpenerOptions options) {
  return std::make_unique<OpenerPlugin>(std::move(options));
}
std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace corvel::shell
