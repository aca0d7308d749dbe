#pragma once
// The keep-awake backend of this Linux build.
//
// The request holds a display inhibitor: the session bus's screen-saver inhibit when a session
// bus answers, else a screen-saver suspend of the X server on a connection of its own (opened on
// the keep-awake thread for the display named at start-up, kept open for the session). Where
// logind answers on the system bus it also holds a sleep inhibitor. The request is granted when
// the display inhibitor is held; withdrawing releases both. No bus is ever launched on demand,
// and every call to a bus or to the X server is time-limited.

#include <chrono>
#include <optional>
#include <string>

#include "keepawake/backend.hpp"
#include "os/environment.hpp"

namespace corvel::keepawake {

struct LinuxSettings {
  // The X display to suspend the screen saver of (DISPLAY at start-up).
  std::optional<std::string> display;
  // The X authority file (XAUTHORITY, else .Xauthority in HOME).
  std::optional<std::string> authority_file;
  // The session bus (DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR).
  std::optional<std::string> session_bus_address;
  // The system bus, where logind listens.
  std::optional<std::string> system_bus_address{"unix:path=/run/dbus/system_bus_socket"};
  // The time limit of each call to a bus, and of opening the X connection and suspending the
  // screen saver on it (and of undoing that).
  std::chrono::milliseconds call_limit{500};
  // The names given to the inhibitors.
  std::string application{"Corvel"};
  std::string reason{"A desktop-control session is active"};
};

// The settings for an environment (the program passes the snapshot taken at start-up).
LinuxSettings settings_from_environment(const os::EnvSnapshot& environment);

BackendFactory linux_backend(LinuxSettings settings);

}  // namespace corvel::keepawake
