#include "control/manager/keep_awake.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "control/rules/texts.hpp"

namespace corvel::control {
namespace {

using Stop = KeepAwakeGuard::Stop;

// The keep-awake thread: make the request, say whether it was granted, then hold it until the
// stop message arrives or the guard is gone. A backend that throws ends the thread without an
// answer, which the starter sees as a closed channel.
void keep_awake_thread(const keepawake::BackendFactory& make_backend, os::Sender<bool> ready,
                       os::Receiver<Stop> stop) noexcept {
  try {
    std::unique_ptr<keepawake::KeepAwakeBackend> backend = make_backend();
    bool granted = backend && backend->acquire();
    (void)ready.send(granted);  // the starter may be gone
    if (!granted) return;
    (void)stop.receive();  // the stop message, or the guard is gone
    backend->release();
  } catch (...) {
    // The request ends with the thread.
  }
}

}  // namespace

KeepAwakeGuard::KeepAwakeGuard(os::Sender<Stop> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

KeepAwakeGuard::KeepAwakeGuard(KeepAwakeGuard&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)), thread_(std::move(other.thread_)) {}

KeepAwakeGuard& KeepAwakeGuard::operator=(KeepAwakeGuard&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::exchange(other.stop_, std::nullopt);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

KeepAwakeGuard::~KeepAwakeGuard() { release(); }

void KeepAwakeGuard::release() noexcept {
  if (auto stop = std::exchange(stop_, std::nullopt)) {
    (void)stop->send(Stop{});  // a thread that already ended no longer listens
    stop.reset();              // closes the channel
  }
  if (thread_.joinable()) thread_.join();
}

tl::expected<KeepAwakeGrant, std::string> start_keep_awake(const keepawake::BackendFactory& make_backend,
                                                           std::chrono::milliseconds ready_wait) {
  auto [ready_tx, ready_rx] = os::channel<bool>();
  auto [stop_tx, stop_rx] = os::channel<Stop>();
  std::thread thread;
  try {
    thread = std::thread(keep_awake_thread, make_backend, std::move(ready_tx), std::move(stop_rx));
  } catch (const std::system_error&) {
    // A thread that cannot be started is a fault of the process, not a refusal.
    std::fprintf(stderr, "failed to spawn the keep-awake thread\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  auto answer = ready_rx.receive_for(ready_wait);
  KeepAwakeGuard guard(std::move(stop_tx), std::move(thread));
  if (answer.has_value() && *answer) {
    return KeepAwakeGrant{std::move(guard), texts::kKeepAwakeBackend};
  }
  // Refused, late or gone: the stop message is left waiting, so a late grant is withdrawn at
  // once, and the thread is waited for before the refusal returns.
  guard.release();
  return tl::unexpected(std::string(texts::kKeepAwakeRefused));
}

}  // namespace corvel::control
