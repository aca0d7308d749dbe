#pragma once
// A bounded channel with one sender and one receiver. Sending blocks while the queue is full and
// fails once the receiver is gone (or the sender's stop signal is raised); receiving with a time
// limit tells a wait in which nothing arrived from a channel whose sender is gone and whose queue
// is empty.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "mcp/process.hpp"

namespace corvel::mcp {

struct TimedOut {};
struct Disconnected {};

template <class T>
class BoundedChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t capacity{0};
    bool sender_alive{true};
    bool receiver_alive{true};
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
      }
      state_->changed.notify_all();
    }

    // False when the receiver is gone, or `stop` was raised while the queue stayed full.
    bool send(T value, const process::StopSignal& stop, std::chrono::milliseconds poll_slice) {
      std::unique_lock lock(state_->mutex);
      while (state_->receiver_alive && state_->queue.size() >= state_->capacity) {
        if (stop.raised()) return false;
        state_->changed.wait_for(lock, poll_slice);
      }
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      lock.unlock();
      state_->changed.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_->changed.notify_all();
    }

    std::variant<T, TimedOut, Disconnected> receive_for(std::chrono::steady_clock::duration limit) {
      std::unique_lock lock(state_->mutex);
      const bool ready = state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty() || !state_->sender_alive; });
      if (!state_->queue.empty()) {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        lock.unlock();
        state_->changed.notify_all();
        return value;
      }
      if (ready) return Disconnected{};
      return TimedOut{};
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace corvel::mcp
