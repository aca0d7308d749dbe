#pragma once
// The three plug-ins of the desktop program.
//
//   dialog_plugin():   GTK message dialog with OK and Cancel (Cancel the default) and folder
//                      picker, as the handle's Dialogs; callable from any thread but the GUI
//                      thread's own loop callbacks, each call blocks until the user answers.
//   opener_plugin():   the external-link opener (GIO's default handler for the URL's scheme) as
//                      the handle's LinkOpener, and, when asked, its link-click script.
//   updater_plugin():  reads the context's "updater" settings into an UpdaterSettings in
//                      App::plugins(); a registration hook lets the update component register
//                      its own objects there when the application is built.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/builder.hpp"
#include "shell/dialogs.hpp"
#include "shell/link_opener.hpp"

typedef struct _GtkWindow GtkWindow;

namespace corvel::shell {

std::unique_ptr<Plugin> dialog_plugin();

struct OpenerOptions {
  bool link_click_script{false};
  // The opener to use; GIO's default-handler launch when none is given.
  std::shared_ptr<LinkOpener> opener;
};
std::unique_ptr<Plugin> opener_plugin(OpenerOptions options);

// The application updater's settings from the context (plug-in settings under "updater").
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;  // windows.installMode: "passive", "basicUi" or "quiet"
};

struct UpdaterOptions {
  // Called once when the application is built, with the plug-in state map and the settings
  // (which are already registered there as UpdaterSettings).
  std::function<void(StateMap& plugins, const UpdaterSettings& settings)> register_state;
};
std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options = {});

// GIO's default-handler launch (g_app_info_launch_default_for_uri).
class GioLinkOpener : public LinkOpener {
 public:
  tl::expected<void, std::string> open(const std::string& url) override;
};

// GTK dialogs over the window given (may be null).
class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  bool ask_ok_cancel(const std::string& title, const std::string& text,
                     const std::shared_ptr<DialogCloser>& closer) override;
  std::optional<PickedFolder> pick_folder(const std::string& title) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace corvel::shell
