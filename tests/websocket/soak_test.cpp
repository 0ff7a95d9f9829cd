// Many connection losses in a row: every loss is replaced by one new handshake, and the
// client leaves no socket or thread behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/async_test.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using std::chrono::milliseconds;
using zephyn::testing::FakeWsServer;
using zephyn::testing::LogCapture;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WsSoak, TwoHundredLossesLeaveOneConnectionAndNoLeftovers) {
  constexpr std::size_t kLosses = 200;
  FakeWsServer server;
  LogCapture logs;  // outlives the runtime, whose threads log into it
  Runtime runtime(2, 1);
  WsClientHolder holder;
  auto host = std::make_shared<testing::RecordingHost>();
  ClientEnv env;
  env.executor = runtime.executor();
  env.lane = runtime.lane();
  env.holder = &holder;
  env.timing.watch_period = milliseconds(5);
  env.timing.supervise_period = milliseconds(5);
  // Losses one after another, each replaced at once: neither a short connection nor the
  // rate of attempts holds a replacement back here.
  env.timing.short_connection = milliseconds(0);
  env.timing.window_attempts = 0;
  WsClient client(host, std::move(env));
  WsConfig config;
  config.url = server.url();
  config.clientId = "soak";
  Task loop = spawn(runtime.executor(), connect_websocket(client, config));
  ASSERT_TRUE(server.wait_for_upgrades(1));
  ASSERT_TRUE(logs.wait_for("WebSocket connection and background tasks started"));
  // The connection's sockets and timers live on the lane; the runtime's own reactor comes with
  // the loop's first watch, which may still be on its way: it is made here, before the count.
  zephyn::testing::block_on(runtime.executor(), sleep_for(Clock::system(), milliseconds(1)));
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");

  for (std::size_t i = 0; i < kLosses; ++i) {
    server.drop(i);
    ASSERT_TRUE(server.wait_for_upgrades(i + 2)) << "loss " << i;
  }
  ASSERT_TRUE(
      logs.wait_for_count("WebSocket connection and background tasks started", kLosses + 1));
  ASSERT_TRUE(server.wait_for_open(1));
  // Every old connection's socket was closed by its sending task: after the loop's clean-up,
  // or at once when a write in flight failed with the connection.
  ASSERT_TRUE(logs.wait_for_total(
      {"WebSocket connection actively closed", " Failed to send message: "}, kLosses));
  EXPECT_EQ(server.connection_count(), kLosses + 1);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_TRUE(client->published.connected());

  zephyn::testing::block_on(runtime.executor(), disconnect_websocket(client));
  zephyn::testing::block_on(runtime.executor(), loop.join());
}

}  // namespace
}  // namespace zephyn::websocket
