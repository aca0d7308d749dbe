#pragma once
// The three inhibitors the Linux keep-awake backend combines. Each is made, used and destroyed
// on the keep-awake thread; `hold` is tried once, `release` undoes a successful `hold`.

#include <chrono>
#include <memory>
#include <string>

#include "keepawake/linux_backend.hpp"

namespace corvel::keepawake {

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual bool hold() = 0;
  virtual void release() = 0;
};

// org.freedesktop.ScreenSaver Inhibit on the session bus (screensaver_inhibitor.cpp).
std::unique_ptr<Inhibitor> screen_saver_inhibitor(const LinuxSettings& settings);
// The X screen-saver extension's suspend on a connection of its own (x11_inhibitor.cpp).
std::unique_ptr<Inhibitor> x11_screen_saver_inhibitor(const LinuxSettings& settings);
// A logind sleep inhibitor on the system bus (logind_inhibitor.cpp).
std::unique_ptr<Inhibitor> logind_sleep_inhibitor(const LinuxSettings& settings);

}  // namespace corvel::keepawake
