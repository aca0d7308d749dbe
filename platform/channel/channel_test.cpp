/*
 * Checks the three outcomes of a receive, the failing send and the wake-up across threads, using
 * only the channel's two public ends.
 */
#include "channel/channel.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace corvel::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TellsAValueFromATimeOutAndFromClosedSenders) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(1ms).status, RecvStatus::timed_out);
  ASSERT_TRUE(tx.send(7));
  auto got = rx.recv_timeout(1ms);
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value, 7);
  Sender<int> copy = tx;
  tx.close();
  EXPECT_EQ(rx.recv_timeout(1ms).status, RecvStatus::timed_out);  // one sender is left
  ASSERT_TRUE(copy.send(8));
  copy.close();
  EXPECT_EQ(*rx.recv().value, 8);  // values sent before the close still arrive
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Channel, ASendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ASenderEndingOnAnotherThreadWakesTheReceiver) {
  auto [tx, rx] = make_channel<int>();
  // Moving empties the outer `tx`, so its destructor does not lower the sender count a second
  // time.
  std::thread sender([tx = std::move(tx)]() mutable { tx.close(); });
  // The long limit matters only on failure: the close brings the sender count to 0, which ends the
  // wait whether it happens before or during it.
  EXPECT_EQ(rx.recv_timeout(10s).status, RecvStatus::closed);
  sender.join();
}

}  // namespace
}  // namespace corvel::channel
