// LoopbackServer: the listening half shared by the test peers. It accepts on 127.0.0.1 (a
// free port) on a thread of its own, optionally speaks TLS with a certificate made at start-up
// (trusted through ca_file()), and hands each connection to the peer's session function.
// stop() closes the listener and every open connection, so stalled sessions end at once.
//
// Make it the last member of its owner: its destruction ends the sessions, whose frames may
// still refer to the owner's other members.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace zephyn::testing {

class LoopbackServer {
 public:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::beast::ssl_stream<tcp::socket&>;
  // Called once the TLS handshake succeeded (a failed one closes the connection).
  using TlsSession = std::function<boost::asio::awaitable<void>(TlsStream&)>;
  // Called for each connection of a server without TLS.
  using PlainSession = std::function<boost::asio::awaitable<void>(tcp::socket&)>;

  // Serves TLS; the certificate file goes to a temporary folder whose name begins `name`.
  LoopbackServer(std::string_view name, TlsSession session);
  // Serves plain TCP.
  explicit LoopbackServer(PlainSession session);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
  std::string base_url() const;
  // The PEM certificate a client must trust (TLS only).
  std::optional<std::filesystem::path> ca_file() const;
  // Connections accepted so far, whether or not their TLS handshake succeeded.
  std::size_t connections() const { return connections_.load(); }

  // Idempotent; joins the server thread.
  void stop();

 private:
  void start();
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(tcp::socket socket);

  TlsSession tls_session_;
  PlainSession plain_session_;
  std::optional<boost::asio::ssl::context> tls_;
  std::optional<TempDir> cert_dir_;  // TLS only: the CA file clients trust
  std::mutex sockets_mu_;
  std::set<tcp::socket*> sockets_;
  std::atomic<std::size_t> connections_{0};
  // Declared after what the sessions use, so that the frames io's destructor frees outlive
  // none of it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace zephyn::testing
