// Helpers of the sign-in listener tests: a raw TCP client, an event recorder and a runtime.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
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

// Lets this process hold `n` descriptors (both ends of a burst of connections live here),
// within the hard limit; false when that limit is lower.
inline bool allow_descriptors(rlim_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A burst of plain connections to 127.0.0.1:port, made one after another; each sends its
// request (nothing when empty) right after connecting and keeps the connection open.
class Burst {
 public:
  explicit Burst(std::uint16_t port) : port_(port) {}
  ~Burst() {
    for (int fd : fds_) ::close(fd);
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // The index of the new connection, or -1 when it could not be made.
  int open(const std::string& request) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(request.size()))
      return -1;
    // A listener that never answers or closes fails the test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return static_cast<int>(fds_.size()) - 1;
  }
  // Writes `request` on connection i, made earlier.
  bool send(int i, const std::string& request) {
    return ::send(fds_[static_cast<std::size_t>(i)], request.data(), request.size(),
                  MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // Everything connection i receives until the listener closes it; nullopt when it stays
  // open and silent.
  std::optional<std::string> reply(int i) {
    std::string out;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fds_[static_cast<std::size_t>(i)], buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return out;
      return std::nullopt;
    }
  }
  // Whether connection i is still open and silent: nothing to read, no end.
  bool still_open(int i) {
    char byte;
    const ssize_t n = ::recv(fds_[static_cast<std::size_t>(i)], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::uint16_t port_;
  std::vector<int> fds_;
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
    return [this](std::string_view name, const nlohmann::json& payload) -> AppResult<> {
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
    // A connection handed over late may still sleep on the clock: wake it to end on its own,
    // and once more after the stop, so that what is left is freed with the runtime's queue.
    clock.advance(std::chrono::hours(24));
    runtime.stop();
    clock.advance(std::chrono::hours(24));
  }

  AppResult<OAuthServerStart> start(OAuthServerOptions options) {
    return zephyn::testing::block_on(
        runtime.executor(),
        start_oauth_listener(state, runtime.executor(), events.emit(), options));
  }

  Task current_task() {
    std::lock_guard lk(state.mu);
    return *state.server_task;
  }

  // A test's clock outlives the listener: connections the kernel hands over late may still
  // sleep on it until the destructor has stopped the listener.
  ManualClock clock;
  Runtime runtime{2, 1};
  OAuthServerState state;
  EventLog events;
};

}  // namespace zephyn::command::test
