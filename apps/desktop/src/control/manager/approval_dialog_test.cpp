// The inspection approval in the real GTK message dialog (under Xvfb): OK gives a token, the
// default button is Cancel, a project path holding a bidirectional override or a control
// character is shown with those characters written out visibly, and the end of the session
// closes the dialog.
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "control/manager/action_commands.hpp"
#include "control/manager/testing/test_host.hpp"
#include "control/rules/action_texts.hpp"
#include "runtime/testing/tasks.hpp"
#include "shell/plugins.hpp"
#include "shell/testing/fake_app.hpp"
#include "shell/testing/gui_loop.hpp"

namespace corvel::control {
namespace {

using namespace std::chrono_literals;
using corvel::control::testing::TestHost;
using corvel::shell::testing::wait_until;
namespace fs = std::filesystem;

const fs::path kRoot = "/srv/evil\u202Etxt.exe\x1b[2J";

// The project above with one folder "src"; nothing is read from the disk.
class ProjectPaths final : public PathResolver {
 public:
  std::optional<fs::path> canonicalize(const fs::path& path) const override {
    if (path == kRoot || path == kRoot / "src") return path;
    return std::nullopt;
  }
  bool is_directory(const fs::path&) const override { return true; }
};

class GtkDialogApp final : public shell::testing::FakeApp {
 public:
  shell::GtkDialogs gtk{[] { return static_cast<GtkWindow*>(nullptr); }};
  shell::Dialogs& dialogs() override { return gtk; }
};

GtkWidget* find_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

class ApprovalDialog : public runtime::testing::WaitsForTasks {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    host.start_session("s1", kRoot);
    auto prepared = prepare_terminal(app, host, {{"rg", "-n", "foo bar"}, "src", std::nullopt}, ProjectPaths());
    ASSERT_TRUE(prepared) << prepared.error();
    id = (*prepared)["actionId"];
  }

  // Shows the dialog through the confirm command, lets `answer` act on it, and gives the
  // command's answer and the dialog's title and text.
  CommandResult confirm(const std::function<void(GtkWidget*)>& answer) {
    auto confirmed = std::async(std::launch::async, [this] { return confirm_terminal(app, host, id); });
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(wait_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
    if (dialog == nullptr) return tl::unexpected(std::string("no dialog"));
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* shown = nullptr;
    g_object_get(dialog, "text", &shown, nullptr);
    text = shown ? shown : "";
    g_free(shown);
    answer(dialog);
    EXPECT_TRUE(wait_until([&] { return confirmed.wait_for(0s) == std::future_status::ready; }));
    return confirmed.get();
  }

  GtkDialogApp app;
  TestHost host;
  std::string id;
  std::string title;
  std::string text;
};

TEST_F(ApprovalDialog, OkApprovesTheExactCommandShownWithItsPathsVisible) {
  auto confirmed = confirm([](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK); });
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["confirmationToken"].get<std::string>().size(), 64u);
  EXPECT_EQ(title, "Allow this command once?");
  EXPECT_NE(
      text.find(
          "Project: /srv/evil\\u{202E}txt.exe\\u{001B}[2J\n"
          "Folder: /srv/evil\\u{202E}txt.exe\\u{001B}[2J/src\n\n"
          "Command:\nrg --no-config --no-ignore-global --no-ignore-exclude --no-ignore-messages --no-follow --color=never -n -- \"foo bar\" .\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("\u202E"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(ApprovalDialog, CancelIsTheDefaultAndRefusesTheCommand) {
  auto confirmed = confirm([](GtkWidget* dialog) {
    // What Return does: the default button answers.
    gtk_window_activate_default(GTK_WINDOW(dialog));
  });
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), action_texts::kCommandTexts.not_approved);
  EXPECT_EQ(host.pending_count(), 0u);
}

TEST_F(ApprovalDialog, CancelRefusesTheCommand) {
  auto confirmed = confirm([](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), action_texts::kCommandTexts.not_approved);
}

TEST_F(ApprovalDialog, TheEndOfTheSessionClosesTheOpenDialogAsARefusal) {
  auto confirmed = confirm([this](GtkWidget*) { host.end_session(); });
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), action_texts::kCommandTexts.not_approved);
  EXPECT_TRUE(wait_until([] { return find_message_dialog() == nullptr; }));
}

}  // namespace
}  // namespace corvel::control
