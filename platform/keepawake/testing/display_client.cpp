/*
 * Opens an Xlib connection on construction and closes it on destruction; a failed open leaves
 * display_ null.
 */
#include "keepawake/testing/display_client.hpp"

#include <X11/Xlib.h>

namespace corvel::keepawake::testing {

DisplayClient::DisplayClient() : display_(XOpenDisplay(nullptr)) {}

DisplayClient::~DisplayClient() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace corvel::keepawake::testing
