// Helpers of the sign-in listener tests: a raw TCP client, an event recorder and a runtime.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/oauth_command.h"
#include "support/async_test.h"

namespace zephyn::command::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A browser stand-in: connects, writes `request`, closes its sending side unless told to
// stay open, and reads the reply until the listener closes the connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A listener that never answers fails the test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // The listener may already have replied and reset the connection (it reads only so much):
  // the reply is still there to read, so a failed shutdown is no failure.
  void finish_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Everything until the peer closes; nullopt when the read timed out.
  std::optional<std::string> read_all() {
    std::string out;
    char buf[2048];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
      if (ec) return std::nullopt;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

inline std::string send_callback(std::uint16_t port, const std::string& request) {
  RawClient c(port);
  if (!request.empty()) c.send(request);
  c.finish_sending();
  auto r = c.read_all();
  return r.value_or("<no reply>");
}

class EventLog {
 public:
  OAuthEmit emit() {
    return
        [this](std::string_view name, const nlohmann::json& payload) -> Result<void, std::string> {
          std::lock_guard lk(mu_);
          events_.emplace_back(std::string(name), payload.dump());
          return {};
        };
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ListenerFixture : public ::testing::Test {
 protected:
  ~ListenerFixture() override {
    std::optional<Task> task;
    {
      std::lock_guard lk(state.mu);
      task = state.server_task;
    }
    if (task) {
      task->abort();
      zephyn::testing::block_on(runtime.executor(), task->join());
    }
    runtime.stop();
  }

  Result<OAuthServerStart, std::string> start(OAuthServerOptions options) {
    return zephyn::testing::block_on(
        runtime.executor(),
        start_oauth_listener(state, runtime.executor(), events.emit(), options));
  }

  Task current_task() {
    std::lock_guard lk(state.mu);
    return *state.server_task;
  }

  Runtime runtime{2, 1};
  OAuthServerState state;
  EventLog events;
};

}  // namespace zephyn::command::test
