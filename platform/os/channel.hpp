#pragma once
// Channels between threads.
//
//   auto [tx, rx] = os::channel<Event>();            // unbounded: send never blocks
//   auto [tx, rx] = os::bounded_channel<Event>(16);  // send blocks while 16 values wait
//
// A `Sender` may be copied (each copy counts as a sender); the `Receiver` is unique. When every
// sender is gone and the queue is empty, receiving reports `RecvError::Disconnected`; a
// time-limited receive that saw nothing reports `RecvError::TimedOut`. Once the receiver is gone,
// `send` fails with `SendError::Disconnected` (also a bounded send that was blocked waiting for
// room), and values still queued are dropped. Every operation takes the channel's one mutex for
// itself; values are destroyed outside it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

namespace corvel::os {

enum class RecvError { TimedOut, Disconnected };
enum class SendError { Disconnected };

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // a value arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders{1};
  bool receiver_alive{true};
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; on a bounded channel, waits while it is full. Fails once the receiver is gone.
  tl::expected<void, SendError> send(T value) {
    if (!state_) return tl::unexpected(SendError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0) {
      state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    }
    if (!state_->receiver_alive) {
      lock.unlock();  // `value` is destroyed outside the lock
      return tl::unexpected(SendError::Disconnected);
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // True once the receiver is gone.
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits without a limit for a value; Disconnected once every sender is gone and none is queued.
  tl::expected<T, RecvError> receive() { return receive_until(std::chrono::steady_clock::time_point::max()); }

  // Waits at most `timeout`: a value, TimedOut when none came, or Disconnected when every sender
  // is gone and the queue is empty.
  template <typename Rep, typename Period>
  tl::expected<T, RecvError> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return receive_until(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  tl::expected<T, RecvError> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return tl::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->readable.wait(lock, ready);
    } else if (!state_->readable.wait_until(lock, deadline, ready)) {
      return tl::unexpected(RecvError::TimedOut);
    }
    if (state_->queue.empty()) return tl::unexpected(RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  // A queued value now, TimedOut when none is queued, Disconnected when none can come.
  tl::expected<T, RecvError> try_receive() { return receive_until(std::chrono::steady_clock::time_point::min()); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel<T>(0);
}

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace corvel::os
