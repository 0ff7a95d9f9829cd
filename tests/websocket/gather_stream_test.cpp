// The byte stream under the WebSocket connection, over a local socket pair whose far end the
// test reads itself: when gathered writes go out, and what a failed write leaves behind.
#include "websocket/gather_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace zephyn::websocket {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

struct Pair {
  Pair() : stream(ioc), peer(ioc) {
    asio::local::connect_pair(stream.next_layer(), peer);
    peer.non_blocking(true);
    // Held bytes leave only by the rules under test, not by the clock, unless a test says so.
    stream.set_hold_limit(std::chrono::hours(1));
  }

  // Runs every handler that is ready, the socket's included.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      ioc.restart();
      ioc.poll();
    }
  }

  // What the far end has received so far.
  std::string received() {
    std::string out;
    char buf[4096];
    for (;;) {
      error_code ec;
      const std::size_t n = peer.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  std::optional<error_code> write(const std::string& text) {
    std::optional<error_code> result;
    stream.async_write_some(asio::buffer(text), [&](error_code ec, std::size_t) { result = ec; });
    settle();
    return result;
  }

  std::string read(std::size_t n) {
    std::string out(n, '\0');
    std::optional<std::size_t> got;
    stream.async_read_some(asio::buffer(out), [&](error_code ec, std::size_t k) {
      EXPECT_FALSE(ec) << ec.message();
      got = k;
    });
    settle();
    EXPECT_TRUE(got.has_value());
    out.resize(got.value_or(0));
    return out;
  }

  asio::io_context ioc;
  GatherStream<Socket> stream;
  Socket peer;
};

TEST(GatherStream, AWriteWithNothingToWaitForGoesOutAtOnce) {
  Pair p;
  EXPECT_EQ(p.write("ack"), error_code{});
  EXPECT_EQ(p.received(), "ack");
}

// Answers to input already taken in leave together once that input has all been handed on,
// in their order, and the input comes out whole whatever the size of the reads.
TEST(GatherStream, AnswersToInputAlreadyInLeaveTogetherOnceItIsTaken) {
  Pair p;
  asio::write(p.peer, asio::buffer(std::string("aaaabbbbcccc")));
  EXPECT_EQ(p.read(4), "aaaa");
  EXPECT_EQ(p.write("A"), error_code{});
  EXPECT_EQ(p.received(), "");
  EXPECT_EQ(p.read(4), "bbbb");
  EXPECT_EQ(p.write("B"), error_code{});
  EXPECT_EQ(p.received(), "");
  EXPECT_EQ(p.read(4), "cccc");
  EXPECT_EQ(p.received(), "AB");
  EXPECT_EQ(p.write("C"), error_code{});
  EXPECT_EQ(p.received(), "C");
}

// A reader that stops between frames it has already read (it waits on something else) does not
// keep what is written off the wire.
TEST(GatherStream, BytesHeldForInputNobodyTakesLeaveAfterTheHoldLimit) {
  Pair p;
  p.stream.set_hold_limit(std::chrono::milliseconds(1));
  asio::write(p.peer, asio::buffer(std::string("aaaabbbb")));
  EXPECT_EQ(p.read(4), "aaaa");
  EXPECT_EQ(p.write("heartbeat"), error_code{});
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.empty() && std::chrono::steady_clock::now() < give_up) {
    p.ioc.restart();
    p.ioc.run_one_for(std::chrono::milliseconds(50));
    got = p.received();
  }
  EXPECT_EQ(got, "heartbeat");
  EXPECT_EQ(p.read(4), "bbbb");
}

TEST(GatherStream, HeldWritesGoOutOnReleaseOrPastTheCap) {
  Pair p;
  p.stream.hold();
  EXPECT_EQ(p.write("one,"), error_code{});
  EXPECT_EQ(p.write("two"), error_code{});
  EXPECT_EQ(p.received(), "");
  p.stream.release();
  p.settle();
  EXPECT_EQ(p.received(), "one,two");

  p.stream.hold();
  const std::string big(kGatherCap, 'x');
  EXPECT_EQ(p.write(big), error_code{});
  EXPECT_EQ(p.received().size(), kGatherCap);
  p.stream.release();
}

// Reading waits for the peer: what this side owes the peer goes out first.
TEST(GatherStream, AReadThatMustWaitSendsWhatIsHeldAndADrainWaitsForIt) {
  Pair p;
  p.stream.hold();
  EXPECT_EQ(p.write("ping"), error_code{});
  std::optional<std::size_t> got;
  char buf[8];
  p.stream.async_read_some(asio::buffer(buf), [&](error_code, std::size_t n) { got = n; });
  p.settle();
  EXPECT_EQ(p.received(), "ping");
  EXPECT_FALSE(got.has_value());

  EXPECT_EQ(p.write("close"), error_code{});
  std::optional<error_code> drained;
  p.stream.async_drain([&](error_code ec) { drained = ec; });
  p.settle();
  EXPECT_EQ(drained, error_code{});
  EXPECT_EQ(p.received(), "close");
  p.stream.release();
}

TEST(GatherStream, AFailedSocketWriteFailsTheWritesAfterIt) {
  Pair p;
  p.peer.close();
  // The socket write fails after this write was taken; each later one reports it.
  EXPECT_EQ(p.write("lost"), error_code{});
  const auto next = p.write("next");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*next);
  EXPECT_EQ(p.write("again"), next);
}

}  // namespace
}  // namespace zephyn::websocket
