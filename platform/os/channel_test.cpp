/*
 * Checks the channel from both ends: which error a receive reports, when a send fails, and how a
 * full bounded channel holds its producer back. An end is dropped by moving it into a short scope
 * or a thread's closure, since a moved-from end no longer counts. The long limits only bound a
 * hang; the wake-up should come from a send or a dropped end.
 */
#include "os/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::os {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TellsValueTimeOutAndClosedApart) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_EQ(rx.receive_for(1ms).error(), RecvError::TimedOut);
  ASSERT_TRUE(tx.send("one"));
  ASSERT_TRUE(tx.send("two"));
  {
    // Moving leaves `tx` without state, so the sender count stays 1 and falls to 0 when `moved`
    // goes out of scope.
    auto moved = std::move(tx);  // the sender lives on in `moved`
    EXPECT_EQ(rx.receive_for(1ms).value(), "one");
  }
  // Every sender is gone: queued values still come first, then Disconnected, without waiting.
  EXPECT_EQ(rx.receive_for(1h).value(), "two");
  EXPECT_EQ(rx.receive_for(1h).error(), RecvError::Disconnected);
  EXPECT_EQ(rx.receive().error(), RecvError::Disconnected);
}

TEST(Channel, CopiedSendersAllCount) {
  auto [tx, rx] = channel<int>();
  auto copy = std::make_unique<Sender<int>>(tx);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), RecvError::TimedOut);  // `copy` still counts
  ASSERT_TRUE(copy->send(7));
  copy.reset();
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  EXPECT_FALSE(tx.is_disconnected());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(queued.use_count(), 1);  // the queued copy was dropped with the receiver
  EXPECT_EQ(tx.send(std::make_shared<int>(2)).error(), SendError::Disconnected);
}

TEST(Channel, ReceiverWakesWhenTheLastSenderLeavesAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(1));
    // `tx` is dropped as the thread ends.
  });
  EXPECT_EQ(rx.receive_for(30s).value(), 1);
  EXPECT_EQ(rx.receive_for(30s).error(), RecvError::Disconnected);
  sender.join();
}

TEST(BoundedChannel, SendBlocksWhileFullAndResumesWhenRoomAppears) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(tx.send(i));
      ++sent;
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto v = rx.receive_for(30s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
    // After value i is taken, i + 1 have left the queue and at most 2 wait in it: for i = 0 that
    // allows 3 finished sends.
    EXPECT_LE(sent.load(), i + 3);  // never more than the capacity ahead (+1 being counted)
  }
  producer.join();
  EXPECT_EQ(rx.receive_for(30s).error(), RecvError::Disconnected);
}

TEST(BoundedChannel, BlockedSendFailsWhenTheReceiverIsDropped) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));  // now full
  std::atomic<bool> started{false};
  // Starts out as success, so the check below passes only if the thread stored an error.
  tl::expected<void, SendError> outcome;
  std::thread producer([&, tx = std::move(tx)]() mutable {
    started = true;
    // The result is the same whether the receiver goes before or during this wait: its absence
    // also ends the wait, and is tested before the push.
    outcome = tx.send(2);  // blocks until the receiver goes
  });
  while (!started) std::this_thread::yield();
  { auto gone = std::move(rx); }
  producer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SendError::Disconnected);
}

TEST(BoundedChannel, TimedReceiveOnAnEmptyChannel) {
  // `tx` must stay in scope: with no sender left, the empty channel would report Disconnected at
  // once.
  auto [tx, rx] = bounded_channel<int>(16);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_for(20ms).error(), RecvError::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace corvel::os
