/*
 * Exercises the channel between any number of copied senders and one receiver: order,
 * disconnection at either end, timeouts and use across threads. The receiver drains what is queued
 * before it reports Disconnected, and a send fails once the receiver is gone. Structured bindings
 * live until the test ends, so an end is dropped early by moving it into a local of a small inner
 * block, which destroys it at the closing brace.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenSaysEmpty) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_timeout(1s), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

TEST(Channel, KeepsTheOrderWhileItsQueueWrapsAroundAndGrows) {
  auto [tx, rx] = channel<std::string>();
  int sent = 0;
  int received = 0;
  // Backlogs that leave the front of the queue part-way round its storage
  // when it has to grow.
  for (int backlog : {10, 5, 40, 3, 100, 1}) {
    for (int i = 0; i < backlog; ++i) ASSERT_TRUE(tx.send(std::to_string(sent++)));
    // Taking just over half leaves a growing remainder: 4 after the first round, then 6, 25, 26,
    // 75 and 75, which the last loop drains.
    for (int i = 0; i < backlog / 2 + 1 && received < sent; ++i) ASSERT_EQ(rx.try_recv(), std::to_string(received++));
  }
  while (received < sent) ASSERT_EQ(rx.try_recv(), std::to_string(received++));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

TEST(Channel, QueuedValuesOutliveTheSendersThenDisconnected) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("dernier"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), "dernier");
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  // The hour is never waited out: with no sender left the call must return at once.
  EXPECT_EQ(rx.recv_timeout(1h), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, DisconnectedOnlyWhenTheLastCopyIsGone) {
  auto [tx, rx] = channel<int>();
  // The optional lets the test destroy this copy at a chosen moment with reset().
  std::optional<Sender<int>> copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
  ASSERT_TRUE(copy->send(7));
  copy.reset();
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // A move-only value shows that a failed send does not lose it: the error carries the pointer
  // back to the caller.
  auto result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().value);
  EXPECT_EQ(*result.error().value, 42);
}

TEST(Channel, DroppingTheReceiverReleasesWhatWasQueued) {
  auto shared = std::make_shared<int>(1);
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(shared));
  EXPECT_EQ(shared.use_count(), 2);
  { auto gone = std::move(rx); }
  // The sender is still alive here, so the count can drop only because the receiver's departure
  // emptied the queue.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Channel, MovedFromEndsActAsDisconnected) {
  auto [tx, rx] = channel<int>();
  Sender<int> moved_tx = std::move(tx);
  Receiver<int> moved_rx = std::move(rx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved_tx.send(2));
  EXPECT_EQ(moved_rx.recv(), 2);
}

TEST(Channel, TimeoutComesBackWhenNothingArrives) {
  auto [tx, rx] = channel<int>();
  // The sender is still in scope; without it the answer would be Disconnected instead of Timeout.
  EXPECT_EQ(rx.recv_timeout(5ms), std::unexpected(RecvError::Timeout));
  EXPECT_EQ(rx.recv_timeout(0ms), std::unexpected(RecvError::Timeout));
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = channel<int>();
  // The lambda must be mutable, or std::move would see a const sender and copy it, leaving one
  // alive in the closure. The sleep gives recv() time to block first.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
  });
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  producer.join();
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 8, kEach = 2000;
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx, p] {
      // The value encodes its producer and its rank: producer 3 sending 5 gives 6005, and 6005 /
      // 2000 = 3, 6005 % 2000 = 5.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  // The test's own sender is gone by now; were it kept, recv() below would never fail and the loop
  // never end. Starting at -1 lets rank 0 pass the check.
  std::vector<int> last(kProducers, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / kEach, i = *v % kEach;
    EXPECT_GT(i, last[p]) << "values of one producer arrive in its order";
    last[p] = i;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
}

TEST(Channel, ProducerNoticesTheConsumerLeaving) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> sent{0};
  // The loop ends only when a send fails, so join() below returns only if the producer learns that
  // the receiver has gone.
  std::thread producer([&sent, tx = std::move(tx)]() mutable {
    while (tx.send(1)) ++sent;
  });
  while (sent.load() < 100) ASSERT_TRUE(rx.recv_timeout(10s));
  { auto gone = std::move(rx); }
  producer.join();
}

}  // namespace
}  // namespace varnel::core
