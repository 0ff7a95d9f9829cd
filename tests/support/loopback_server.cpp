#include "support/loopback_server.h"

#include <fstream>
#include <utility>

#include "support/test_cert.h"

namespace zephyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

LoopbackServer::LoopbackServer(std::string_view name, TlsSession session)
    : tls_session_(std::move(session)) {
  TestCertificate cert = make_test_certificate();
  tls_.emplace(asio::ssl::context::tls_server);
  tls_->use_certificate_chain(asio::buffer(cert.cert_pem));
  tls_->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  cert_dir_.emplace(name);
  std::ofstream(*cert_dir_ / "ca.pem") << cert.cert_pem;
  start();
}

LoopbackServer::LoopbackServer(PlainSession session) : plain_session_(std::move(session)) {
  start();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  // Port 0 lets the system pick a free port; port_ reads the one it picked.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  // The accept coroutine is spawned before run() starts, so run() has work and does not return at
  // once.
  thread_ = std::thread([this] { io_.run(); });
}

void LoopbackServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(sockets_mu_);
    for (auto* s : sockets_) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  });
  // Sessions waiting on timers would keep run() alive; stopping the context ends them all.
  asio::post(io_, [this] { io_.stop(); });
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::optional<std::filesystem::path> LoopbackServer::ca_file() const {
  if (!cert_dir_) return std::nullopt;
  return *cert_dir_ / "ca.pem";
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in stop() makes the pending accept fail, which ends this loop.
    if (ec) co_return;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::session(tcp::socket socket) {
  {
    std::lock_guard lock(sockets_mu_);
    sockets_.insert(&socket);
  }
  ++connections_;
  struct Forget {
    LoopbackServer* self;
    tcp::socket* s;
    ~Forget() {
      std::lock_guard lock(self->sockets_mu_);
      self->sockets_.erase(s);
    }
  } forget{this, &socket};

  if (tls_) {
    TlsStream stream(socket, *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await tls_session_(stream);
  } else {
    co_await plain_session_(socket);
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace zephyn::testing
