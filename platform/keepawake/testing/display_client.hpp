#pragma once
// For tests on Xvfb: a client connection held for the length of a test, as the program's window
// holds one. Without any client the server resets when the last one leaves, and a connection
// opened during the reset fails.

#include <memory>

namespace corvel::keepawake::testing {

class DisplayClient {
 public:
  DisplayClient();  // connects to DISPLAY
  ~DisplayClient();
  DisplayClient(const DisplayClient&) = delete;
  DisplayClient& operator=(const DisplayClient&) = delete;
  bool connected() const { return display_ != nullptr; }

 private:
  void* display_{nullptr};
};

}  // namespace corvel::keepawake::testing
