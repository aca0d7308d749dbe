#pragma once
// The keep-awake request of a session. `start_keep_awake` starts one thread that makes the
// request through a KeepAwakeBackend, reports whether it was granted, and holds it until told to
// withdraw it; the KeepAwakeGuard it returns is kept in the session, and releasing (or dropping)
// the guard withdraws the request and waits for that thread to end.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "keepawake/backend.hpp"
#include "os/channel.hpp"

namespace corvel::control {

class KeepAwakeGuard {
 public:
  struct Stop {};

  KeepAwakeGuard(os::Sender<Stop> stop, std::thread thread);
  KeepAwakeGuard(KeepAwakeGuard&& other) noexcept;
  KeepAwakeGuard& operator=(KeepAwakeGuard&& other) noexcept;
  KeepAwakeGuard(const KeepAwakeGuard&) = delete;
  KeepAwakeGuard& operator=(const KeepAwakeGuard&) = delete;
  ~KeepAwakeGuard();

  // Withdraws the request and returns once the keep-awake thread has ended; later calls return
  // at once.
  void release() noexcept;

 private:
  std::optional<os::Sender<Stop>> stop_;
  std::thread thread_;
};

struct KeepAwakeGrant {
  KeepAwakeGuard guard;
  std::string backend;  // the label shown as keepAwakeBackend
};

// Starts the keep-awake thread with a backend made by `make_backend` on that thread, and waits
// up to `ready_wait` for the answer. A refusal, no answer in time, or a thread that ends without
// answering gives the refusal sentence, after the thread was stopped and waited for.
tl::expected<KeepAwakeGrant, std::string> start_keep_awake(const keepawake::BackendFactory& make_backend,
                                                           std::chrono::milliseconds ready_wait);

}  // namespace corvel::control
