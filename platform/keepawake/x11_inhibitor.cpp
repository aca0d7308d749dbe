#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <optional>
#include <utility>

#include "keepawake/inhibitors.hpp"

namespace corvel::keepawake {
namespace {

// Suspends the X server's screen saver (and its display power management) while held. The
// connection is this inhibitor's own, opened on the keep-awake thread and kept open, because
// the server ends the suspend when the client that asked for it disconnects.
class X11ScreenSaverInhibitor final : public Inhibitor {
 public:
  explicit X11ScreenSaverInhibitor(const LinuxSettings& settings) : display_name_(settings.display) {}
  ~X11ScreenSaverInhibitor() override { release(); }

  bool hold() override {
    if (!display_name_ || display_name_->empty()) return false;
    display_ = XOpenDisplay(display_name_->c_str());
    if (!display_) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    bool suspend_supported = XScreenSaverQueryExtension(display_, &event_base, &error_base) &&
                             XScreenSaverQueryVersion(display_, &major, &minor) &&
                             (major > 1 || (major == 1 && minor >= 1));
    if (!suspend_supported) {
      XCloseDisplay(std::exchange(display_, nullptr));
      return false;
    }
    XScreenSaverSuspend(display_, True);
    XSync(display_, False);
    return true;
  }

  void release() override {
    if (!display_) return;
    XScreenSaverSuspend(display_, False);
    XSync(display_, False);
    XCloseDisplay(std::exchange(display_, nullptr));
  }

 private:
  std::optional<std::string> display_name_;
  Display* display_{nullptr};
};

}  // namespace

std::unique_ptr<Inhibitor> x11_screen_saver_inhibitor(const LinuxSettings& settings) {
  return std::make_unique<X11ScreenSaverInhibitor>(settings);
}

}  // namespace corvel::keepawake
