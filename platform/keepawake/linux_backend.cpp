/*
 * Combines a display inhibitor and an optional sleep inhibitor into one request, and derives the
 * settings from an environment snapshot. `acquire` tries the session bus first and the X server
 * only if that fails, and keeps what it obtained until `release`. The factory merely stores
 * settings, so no bus or display is contacted before `acquire`.
 */
#include "keepawake/linux_backend.hpp"

#include <sys/stat.h>

#include "keepawake/inhibitors.hpp"

namespace corvel::keepawake {
namespace {

class LinuxKeepAwake final : public KeepAwakeBackend {
 public:
  explicit LinuxKeepAwake(LinuxSettings settings) : settings_(std::move(settings)) {}

  bool acquire() override {
    auto screen_saver = screen_saver_inhibitor(settings_);
    if (screen_saver->hold()) {
      display_ = std::move(screen_saver);
    } else {
      auto x11 = x11_screen_saver_inhibitor(settings_);
      if (x11->hold()) display_ = std::move(x11);
    }
    if (!display_) return false;
    auto sleep = logind_sleep_inhibitor(settings_);
    // A failure here leaves `sleep_` empty and does not change the answer, which is already
    // decided by the display.
    if (sleep->hold()) sleep_ = std::move(sleep);
    return true;
  }

  void release() override {
    if (sleep_) sleep_->release();
    if (display_) display_->release();
    sleep_.reset();
    display_.reset();
  }

 private:
  LinuxSettings settings_;
  std::unique_ptr<Inhibitor> display_;
  std::unique_ptr<Inhibitor> sleep_;
};

// Treats a variable set to nothing as unset, so fallbacks apply: an empty XAUTHORITY with
// HOME=/home/a gives /home/a/.Xauthority.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

LinuxSettings settings_from_environment(const os::EnvSnapshot& environment) {
  LinuxSettings settings;
  settings.display = non_empty(environment.get("DISPLAY"));
  if (auto file = non_empty(environment.get("XAUTHORITY"))) {
    settings.authority_file = file;
  } else if (auto home = non_empty(environment.get("HOME"))) {
    settings.authority_file = *home + "/.Xauthority";
  }
  // Any non-empty address rules out the runtime folder below, even one that is then turned down.
  if (auto address = non_empty(environment.get("DBUS_SESSION_BUS_ADDRESS"))) {
    // An address that asks for a bus to be launched is not used.
    if (address->find("autolaunch:") == std::string::npos) settings.session_bus_address = address;
  } else if (auto runtime = non_empty(environment.get("XDG_RUNTIME_DIR"))) {
    std::string socket = *runtime + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      settings.session_bus_address = "unix:path=" + socket;
    }
  }
  return settings;
}

BackendFactory linux_backend(LinuxSettings settings) {
  return [settings = std::move(settings)]() -> std::unique_ptr<KeepAwakeBackend> {
    // Copies the stored settings, so the same factory can be called again for another backend.
    return std::make_unique<LinuxKeepAwake>(settings);
  };
}

}  // namespace corvel::keepawake
