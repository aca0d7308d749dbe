#pragma once
// The platform's keep-awake request: keep the machine and the display awake while a session is
// active. A backend is made, called and destroyed on one thread (the session's keep-awake
// thread); every call it makes to the system is time-limited, so `acquire` returns within
// about the caller's wait of two seconds.

#include <functional>
#include <memory>

namespace corvel::keepawake {

class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  // Makes the request; true when it is held.
  virtual bool acquire() = 0;
  // Withdraws everything `acquire` holds. Called once, only after `acquire` answered true.
  virtual void release() = 0;
};

// Makes the backend of one session; called on the keep-awake thread.
using BackendFactory = std::function<std::unique_ptr<KeepAwakeBackend>()>;

}  // namespace corvel::keepawake
