/*
 * A loopback HTTP/1.1 server, plain or TLS, serves bodies of a requested length built from
 * BodyServer::byte_at. The path picks the framing: /bytes/N is sent with a Content-Length,
 * /chunked/N in chunks, /slow/N announces 2N bytes and stalls after N, and /held/N sends its
 * headers and waits for release_held. /stall never answers, and any other path gets a 404. Each
 * connection's serve coroutine updates shared counters in Impl, which the public accessors read
 * from the test thread.
 */
#include "support/body_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "support/loopback_server.h"

namespace zephyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct BodyServer::Impl {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> held_released{false};
  std::atomic<std::size_t> done{0};
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  // Guarded by mu rather than atomic, so wait_for_requests can sleep on the condition variable
  // until it reaches a count.
  std::size_t requests = 0;
  // Last: its destruction ends the sessions, which use everything above.
  std::optional<LoopbackServer> server;

  template <class Stream>
  asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
    // A write error makes this return false, and serve then ends the session.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    std::string block;
    // One connection can carry several requests. buffer lives across reads because it may already
    // hold the start of the next request.
    for (;;) {
      http::request_parser<http::string_body> parser;
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        ++requests;
      }
      // Waiters are woken after mu is released, and they recheck the count themselves.
      arrived.notify_all();
      const std::string target(parser.get().target());
      if (target == "/stall") {
        // The connection stays open for an hour with no reply at all.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      const bool chunked = target.starts_with("/chunked/");
      const bool slow = target.starts_with("/slow/");
      const bool held = target.starts_with("/held/");
      if (!chunked && !slow && !held && !target.starts_with("/bytes/")) {
        if (!co_await write(stream, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
          co_return;
        continue;
      }
      // The size follows the second slash: for "/bytes/1000", find('/', 1) is 6, so "1000" is
      // parsed.
      const std::uint64_t size = std::stoull(target.substr(target.find('/', 1) + 1));
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(slow ? 2 * size : size) + "\r\n\r\n";
      if (!co_await write(stream, head)) co_return;
      // The headers are already out; the body waits, polling every 5 ms, until release_held is
      // called.
      while (held && !held_released.load()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      constexpr std::uint64_t kBlock = 64 * 1024;
      // byte_at repeats every 251 bytes: each block is a slice of one longer run.
      static const std::string run = [] {
        std::string r;
        for (std::uint64_t i = 0; i < kBlock + 251; ++i) r.push_back(BodyServer::byte_at(i));
        return r;
      }();
      for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min(kBlock, size - at);
        block.clear();
        if (chunked) {
          char len[32];
          // Chunk sizes are hex: a full 65536-byte block is announced as "10000".
          std::snprintf(len, sizeof len, "%llx\r\n", static_cast<unsigned long long>(n));
          block += len;
        }
        block.append(run, at % 251, n);
        if (chunked) block += "\r\n";
        if (!co_await write(stream, block)) co_return;
        at += n;
        // sent counts body bytes only, without headers or chunk framing.
        sent += n;
      }
      if (slow) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // The zero-length chunk ends a chunked body.
      if (chunked && !co_await write(stream, "0\r\n\r\n")) co_return;
      // Only bodies sent in full are counted. Stalled and slow responses return earlier.
      ++done;
    }
  }
};

// The handlers capture a raw Impl pointer. The server is the last member, so it is destroyed first
// and no session outlives the state it uses.
BodyServer::BodyServer(bool tls) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  if (tls) {
    impl_->server.emplace("zephyn-body-server",
                          [impl](LoopbackServer::TlsStream& s) { return impl->serve(s); });
  } else {
    impl_->server.emplace([impl](LoopbackServer::tcp::socket& s) { return impl->serve(s); });
  }
}

BodyServer::~BodyServer() { stop(); }

std::string BodyServer::base_url() const { return impl_->server->base_url(); }
std::optional<std::filesystem::path> BodyServer::ca_file() const {
  return impl_->server->ca_file();
}
std::uint64_t BodyServer::bytes_sent() const { return impl_->sent.load(); }
std::size_t BodyServer::bodies_done() const { return impl_->done.load(); }

std::size_t BodyServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Answers true once at least n requests have been parsed, or false if the timeout passes first.
bool BodyServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->arrived.wait_for(lk, timeout, [&] { return impl_->requests >= n; });
}

// Release cannot be undone: every held body, including ones requested later, is then sent straight
// away.
void BodyServer::release_held() { impl_->held_released.store(true); }

void BodyServer::stop() { impl_->server->stop(); }

}  // namespace zephyn::testing
