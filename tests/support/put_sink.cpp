/*
 * Runs a loopback HTTPS server whose sessions read each request head first, take the next scripted
 * reply, and then either record the head and drop or stall, or stream the body through a SHA-256
 * digest before answering. Impl holds what the sessions share under one mutex: the queue of
 * scripted replies, the standing reply used once the queue is empty, and the recorded uploads,
 * whose growth wakes wait_for_uploads. Replies are handed out per request head in the order heads
 * are read, across all connections, so two enqueued replies go to the first two requests read,
 * whichever connection they come on.
 */
#include "support/put_sink.h"

#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/loopback_server.h"

namespace zephyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Two lower-case hex digits per byte, high nibble first: the byte 0xA5 gives "a5", so a 32-byte
// SHA-256 digest becomes 64 characters.
std::string to_hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> ReceivedUpload::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t ReceivedUpload::header_count(std::string_view name) const {
  return count_header(headers, name);
}

struct PutSink::Impl {
  // Mutable so the const readers, uploads and wait_for_uploads, can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::deque<SinkReply> queued;
  SinkReply standing = SinkReply::status_only(200);
  std::vector<ReceivedUpload> uploads;
  // Last: its destruction ends the sessions, which use everything above.
  std::optional<LoopbackServer> server;

  // Scripted replies are used once each, front first; once the queue is empty, every request gets
  // a copy of the standing reply, which stays in place.
  SinkReply next_reply() {
    std::lock_guard lk(mu);
    if (queued.empty()) return standing;
    SinkReply r = std::move(queued.front());
    queued.pop_front();
    return r;
  }

  // The lock is released before notifying, so waiters that wake do not block at once on mu.
  void record(ReceivedUpload rec) {
    {
      std::lock_guard lk(mu);
      uploads.push_back(std::move(rec));
    }
    arrived.notify_all();
  }

  // Serves one TLS connection, request after request while the client keeps it alive, and ends the
  // session on a read or write error, a Drop or Stall reply, or a request without keep-alive.
  asio::awaitable<void> serve(LoopbackServer::TlsStream& stream) {
    beast::flat_buffer buffer;
    // Body bytes pass through this 256 KiB buffer and are hashed piece by piece, so no upload is
    // held whole in memory.
    std::vector<char> chunk(256 * 1024);
    for (;;) {
      // A fresh parser per request, since a beast parser takes one message; the flat buffer lives
      // across requests, so bytes read past one request remain for the next.
      http::request_parser<http::buffer_body> parser;
      // boost::none lifts the parser's default body limit, so large uploads are not refused.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ReceivedUpload rec;
      const auto& head = parser.get();
      rec.method = std::string(head.method_string());
      rec.target = std::string(head.target());
      for (const auto& field : head)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.chunked = parser.chunked();

      // Taken only after the head is read, so a stalled or dropped request still uses up its
      // scripted reply and has its head recorded.
      SinkReply reply = next_reply();
      if (reply.action == SinkReply::Action::Drop) {
        record(std::move(rec));
        co_return;
      }
      if (reply.action == SinkReply::Action::Stall) {
        record(std::move(rec));
        // An hour-long wait holds the connection open, reading and writing nothing, far beyond any
        // test's patience.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }

      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
      // With buffer_body each read fills at most the chunk and reports need_buffer when it is
      // full; body().size is what was left, so chunk.size() minus it is what just arrived. A 600
      // KiB body takes at least three rounds: 256, 256 and 88 KiB.
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [rec_ec, rn] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        const std::size_t got = chunk.size() - parser.get().body().size;
        EVP_DigestUpdate(sha.get(), chunk.data(), got);
        rec.bytes += got;
        // need_buffer only means the chunk filled up; any other error, such as the peer closing
        // mid-body, records the upload with the bytes counted so far, complete false and no
        // digest.
        if (rec_ec && rec_ec != http::error::need_buffer) {
          record(std::move(rec));
          co_return;
        }
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(sha.get(), digest, &len);
      rec.sha256 = to_hex(digest, len);
      rec.complete = true;
      // The response mirrors the request's HTTP version and keep-alive choice.
      const bool keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      record(std::move(rec));

      // The scripted number is cast straight to a status code; prepare_payload then sets
      // Content-Length from the body.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keep_alive) co_return;
    }
  }
};

// Each accepted TLS stream is handed to Impl::serve through the Impl pointer captured here.
PutSink::PutSink() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->server.emplace("zephyn-put-sink",
                        [impl](LoopbackServer::TlsStream& stream) { return impl->serve(stream); });
}

// Stopping first ends the sessions while the Impl they use still exists.
PutSink::~PutSink() { stop(); }

void PutSink::stop() { impl_->server->stop(); }

std::string PutSink::base_url() const { return impl_->server->base_url(); }

std::filesystem::path PutSink::ca_file() const { return *impl_->server->ca_file(); }

void PutSink::enqueue(SinkReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->queued.push_back(std::move(reply));
}

void PutSink::set_standing(SinkReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->standing = std::move(reply);
}

std::vector<ReceivedUpload> PutSink::uploads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->uploads;
}

// Returns false when the timeout passes with fewer than n uploads recorded.
bool PutSink::wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->arrived.wait_for(lk, timeout, [&] { return impl_->uploads.size() >= n; });
}

std::size_t PutSink::connections() const { return impl_->server->connections(); }

}  // namespace zephyn::testing
