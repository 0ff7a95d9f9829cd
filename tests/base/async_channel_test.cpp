// Channel<T>: order, closure as seen from both ends, cancellation without loss, and
// waiting on two receivers at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "support/async_test.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::drain;

// recv gives an empty optional only once every sender is gone and the queue is drained, which ends
// the loop.
Awaitable<std::vector<int>> collect_until_closed(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, DeliversEachSendersItemsInOrderAndClosesWhenAllSendersLeave) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>();
  auto done = asio::co_spawn(rt.executor(), collect_until_closed(rx), asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each producer owns its own copy of tx, so the channel stays open until those copies and the
    // main tx are all gone.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  for (auto& t : producers) t.join();
  // Sent from the main thread after all producers have joined, so -1 must arrive last; the total
  // is 4 × 500 + 1 = 2001.
  tx.send(-1);
  tx.reset();  // the last sender: the receiver sees the end after draining
  std::vector<int> got = done.get();
  ASSERT_EQ(got.size(), 2001u);
  EXPECT_EQ(got.back(), -1);
  std::vector<int> next(4, 0);
  // Each value encodes its sender as value / 1000 and its sequence as value % 1000; for example
  // 2037 is item 37 of producer 2. Senders may interleave, but each sender's sequence must rise by
  // one.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const int p = got[i] / 1000, n = got[i] % 1000;
    EXPECT_EQ(n, next[p]) << "items of one sender arrive in the order sent";
    next[p] = n + 1;
  }
}

TEST(Channel, ClosureSeenFromBothEnds) {
  {
    auto [tx, rx] = make_channel<std::string>();
    Sender<std::string> tx2 = tx;
    tx.send("queued before close");
    tx.reset();
    EXPECT_FALSE(rx.closed()) << "a copy of the sender is still alive";
    tx2.reset();
    EXPECT_FALSE(rx.closed()) << "an item is still queued";
    EXPECT_EQ(rx.try_recv(), "queued before close");
    // Taking the last item with no sender left is what makes closed() become true.
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { Receiver<std::string> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("nobody listens")) << "a send after the receiver left fails";
    EXPECT_EQ(kChannelClosedText, "channel closed");
  }
}

// The outer optional records whether recv has finished at all; the inner one is recv's result,
// which is empty on closure.
Awaitable<void> recv_into(Receiver<int>& rx, std::optional<std::optional<int>>& out) {
  out = co_await rx.recv();
}

TEST(Channel, ParkedReceiverWakesOnItemAndOnLastSenderLeaving) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  std::optional<std::optional<int>> out;
  spawn(ioc.get_executor(), recv_into(rx, out));
  drain(ioc);
  EXPECT_FALSE(out.has_value());
  tx.send(5);
  drain(ioc);
  EXPECT_EQ(out, std::optional<int>(5));

  out.reset();
  spawn(ioc.get_executor(), recv_into(rx, out));
  drain(ioc);
  EXPECT_FALSE(out.has_value());
  tx.reset();
  drain(ioc);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::nullopt);
}

Awaitable<void> recv_with_limit(Receiver<int>& rx, ManualClock& clock,
                                std::vector<std::string>& log) {
  // Waits only for readiness inside the time limit, so a timeout can't take an item off the queue.
  // The item is taken afterwards with try_recv, which is empty when the wakeup was the channel
  // closing.
  if (co_await with_timeout(clock, 1s, rx.ready())) {
    auto v = rx.try_recv();
    log.push_back(v ? std::to_string(*v) : "closed");
  } else {
    log.push_back("timeout");
  }
}

TEST(Channel, WaitWithATimeLimitLosesNothing) {
  asio::io_context ioc;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  std::vector<std::string> log;
  spawn(ioc.get_executor(), recv_with_limit(rx, clock, log));
  drain(ioc);
  clock.advance(1s);
  tx.send(9);  // sent at the same moment the limit runs out
  drain(ioc);
  // Whichever side won, no sleeper may be left registered on the manual clock.
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_EQ(log.size(), 1u);
  // Both ends are due at once; whichever wins, the item is not lost.
  if (log[0] == "timeout") {
    EXPECT_EQ(rx.try_recv(), 9) << "the item stays queued for the next receive";
  } else {
    EXPECT_EQ(log[0], "9");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

using Picked = std::variant<std::optional<int>, std::optional<std::string>>;

Awaitable<void> select_into(Receiver<int>& a, Receiver<std::string>& b, std::vector<Picked>& out) {
  out.push_back(co_await select_recv(a, b));
}

TEST(Channel, SelectReturnsTheFirstReadyAndLeavesTheOtherUntouched) {
  asio::io_context ioc;
  auto [ta, ra] = make_channel<int>();
  auto [tb, rb] = make_channel<std::string>();
  std::vector<Picked> out;

  spawn(ioc.get_executor(), select_into(ra, rb, out));
  drain(ioc);
  EXPECT_TRUE(out.empty());
  // b gets its item first, so b is the side that wakes the parked select, even though a also holds
  // an item by the time drain runs.
  tb.send("frame");
  ta.send(1);
  drain(ioc);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Picked(std::in_place_index<1>, "frame"));
  EXPECT_EQ(ra.try_recv(), 1) << "the other channel's item is still there";

  // A channel whose senders are gone is ready at once and reported as closed.
  out.clear();
  ta.reset();
  spawn(ioc.get_executor(), select_into(ra, rb, out));
  drain(ioc);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Picked(std::in_place_index<0>, std::nullopt));
}

TEST(Channel, SelectWithBothReadyPicksEitherSide) {
  asio::io_context ioc;
  auto [ta, ra] = make_channel<int>();
  auto [tb, rb] = make_channel<std::string>();
  std::vector<Picked> out;
  // With both channels ready in every one of 64 rounds, always checking one side first would make
  // the count of picks from a exactly 0 or exactly 64.
  for (int i = 0; i < 64; ++i) {
    ta.send(i);
    tb.send("s");
    spawn(ioc.get_executor(), select_into(ra, rb, out));
    drain(ioc);
    // Drop whatever the select left, so both are ready again next round.
    ra.try_recv();
    rb.try_recv();
  }
  int first = 0;
  for (auto& p : out) first += p.index() == 0;
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 64) << "neither source may be looked at first every time";
}

}  // namespace
}  // namespace zephyn
