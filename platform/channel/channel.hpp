#pragma once
// A channel between threads: any number of senders, one receiver, values delivered in order.
//
// A send fails once the receiver is gone; a receive tells a value from a time-out and from the
// end of every sender (`closed`), so a thread that stops without answering is noticed at once.
// Dropping the last Sender closes the channel; dropping the Receiver makes later sends fail.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel::channel {

enum class RecvStatus { value, timed_out, closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status is `value`
};

namespace detail {
template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders{1};
  bool receiver_alive{true};
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Delivers `value`; false when the receiver is gone (or this end was closed).
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Gives up this end; the channel closes when no sender is left.
  void close() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }

  // Waits for the next value or for the last sender to go.
  Received<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // As `recv`, but gives up after `limit`.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(core_->mutex);
    bool woke = core_->ready.wait_for(lock, limit, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!woke) return {RecvStatus::timed_out, std::nullopt};
    return take(lock);
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return {RecvStatus::closed, std::nullopt};
    Received<T> received{RecvStatus::value, std::move(core_->queue.front())};
    core_->queue.pop_front();
    return received;
  }

  std::shared_ptr<detail::Core<T>> core_;
};

// A new channel: its one sending end and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace corvel::channel
