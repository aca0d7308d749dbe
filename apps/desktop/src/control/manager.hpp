#pragma once
// Placeholder of the desktop-control state until it lands.

namespace corvel::control {

class ControlManager {};

}  // namespace corvel::control
