// FakeWsServer: a scripted WebSocket server on 127.0.0.1 (an ephemeral port), plain or TLS.
//
// Each TCP connection takes the next scripted behaviour (Accept when none is queued). The
// server records every upgrade request's target and headers, every frame it receives with a
// monotonic time stamp, the close frames, and each connection's open and close times. The
// test sends text, binary and close frames or drops a connection by its index (accept order).
// Every wait has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/patience.h"
#include "support/test_cert.h"

namespace zephyn::testing {

struct WsServerFrame {
  bool text = true;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

struct WsServerConnection {
  std::string target;  // of the upgrade request; empty when none arrived
  std::vector<std::pair<std::string, std::string>> headers;
  bool upgraded = false;
  std::chrono::steady_clock::time_point opened;
  std::optional<std::chrono::steady_clock::time_point> closed;
  std::vector<WsServerFrame> frames;
  std::optional<std::uint16_t> close_code;  // the client's close frame
};

class FakeWsServer {
 public:
  enum class Behaviour {
    Accept,           // upgrade and serve
    Refuse,           // answer the upgrade request with HTTP 503
    AcceptThenClose,  // upgrade, then send a close frame at once
    Silent,           // say nothing after the TCP accept (no TLS, no HTTP); read and ignore
    AcceptThenStall,  // upgrade, then read nothing: the client's writes fill the socket
  };
  struct Options {
    bool tls = false;
    // The server's certificate and key (TLS); unset: a leaf for 127.0.0.1 and localhost
    // signed by a CA made for this server, whose certificate is ca_pem().
    std::optional<TestCertificate> certificate;
  };
  // Replies sent for one received text frame (after it is recorded).
  using Responder = std::function<std::vector<std::string>(const std::string& text)>;

  FakeWsServer();
  explicit FakeWsServer(Options options);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" or "wss://...".
  std::string url(const std::string& path = "/ws") const;
  // The CA that signed the default certificate (TLS only).
  const std::string& ca_pem() const;

  void script(Behaviour behaviour);
  void on_text(Responder responder);
  // Answers {"type":"2"} with {"type":"3","timestamp":<now>}.
  static Responder heartbeat_responder();

  void send_text(std::size_t connection, std::string text);
  void send_binary(std::size_t connection, std::string bytes);
  void send_close(std::size_t connection, std::uint16_t code = 1000);
  // Closes the TCP connection without a close frame.
  void drop(std::size_t connection);

  // Connections accepted at the TCP level so far.
  std::size_t connection_count() const;
  // Connections open now.
  std::size_t open_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;
  bool wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;
  bool wait_for_frames(std::size_t connection, std::size_t n,
                       std::chrono::milliseconds timeout = kPatience) const;
  // Waits until exactly n connections are open.
  bool wait_for_open(std::size_t n, std::chrono::milliseconds timeout = kPatience) const;
  bool wait_for_closed(std::size_t connection, std::chrono::milliseconds timeout = kPatience) const;
  std::vector<WsServerConnection> connections() const;
  WsServerConnection connection(std::size_t index) const;

  // Stops serving and closes every connection. Idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zephyn::testing
