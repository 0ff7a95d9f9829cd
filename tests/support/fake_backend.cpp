/*
 * Answers scripted HTTP replies from a LoopbackServer and records every request. Each connection
 * runs Impl::serve as a coroutine. It parses a request, records it and wakes waiters, then asks
 * decide() for the reply. decide() tries the exact method and path first, taking queued replies
 * before the standing handler, and falls back to the longest matching prefix. serve then drops the
 * connection, stalls, writes a whole response or streams chunks. on, enqueue, on_prefix and the
 * request queries share Impl's maps and log under one mutex, so a test can script and inspect
 * while connections are being served.
 */
#include "support/fake_backend.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "support/loopback_server.h"

namespace zephyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Queued replies are used once each, in FIFO order, then standing. A Route holding only queued
// replies answers 404 once they are used up, and prefixes are never consulted for it.
struct Route {
  std::deque<ScriptedReply> queued;
  std::optional<FakeBackend::Handler> standing;
};

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t count_header(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return beast::iequals(h.first, name);
  }));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return count_header(headers, name);
}

// msg and data are added only when given; code is always present.
ScriptedReply ScriptedReply::envelope(int code, std::optional<nlohmann::json> data,
                                      std::optional<std::string> msg) {
  nlohmann::json body{{"code", code}};
  if (msg) body["msg"] = *msg;
  if (data) body["data"] = *data;
  return json(body);
}

ScriptedReply ScriptedReply::envelope_with_success(int code, std::optional<nlohmann::json> data,
                                                   std::optional<std::string> msg) {
  // Builds the plain envelope, reparses its body and adds "success", so both forms carry the same
  // fields.
  ScriptedReply r = envelope(code, std::move(data), std::move(msg));
  nlohmann::json body = nlohmann::json::parse(r.body);
  body["success"] = code == 200;
  return json(body);
}

ScriptedReply ScriptedReply::json(const nlohmann::json& body, unsigned status) {
  return text(body.dump(), status);
}

ScriptedReply ScriptedReply::text(std::string body, unsigned status, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", std::move(content_type)}};
  return r;
}

ScriptedReply ScriptedReply::drop() {
  ScriptedReply r;
  r.action = Action::Drop;
  return r;
}

ScriptedReply ScriptedReply::stall() {
  ScriptedReply r;
  r.action = Action::Stall;
  return r;
}

// One mutex guards the routes, prefixes and request log; arrived wakes wait_for_requests.
struct FakeBackend::Impl {
  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, Handler> prefixes;
  std::vector<RecordedRequest> recorded;
  // Last: its destruction ends the sessions, which use everything above.
  std::optional<LoopbackServer> server;

  // The handler is copied out and called after the lock is released. A handler may therefore call
  // on() or enqueue() without deadlocking on the non-recursive mutex.
  ScriptedReply decide(const RecordedRequest& req) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        if (!it->second.queued.empty()) {
          ScriptedReply r = std::move(it->second.queued.front());
          it->second.queued.pop_front();
          return r;
        }
        handler = it->second.standing;
      } else {
        // Example: the prefixes "/mkfile/" (8 characters) and "/mkfile/12/" (11 characters) both
        // match "/mkfile/12/key/x", and the second wins. Because best starts at 0, an empty prefix
        // matches every path of its method.
        std::size_t best = 0;
        for (const auto& [key, h] : prefixes) {
          if (key.first == req.method && req.path.starts_with(key.second) &&
              key.second.size() >= best) {
            best = key.second.size();
            handler = h;
          }
        }
      }
    }
    if (handler) return (*handler)(req);
    return ScriptedReply::text("", 404, "text/plain");
  }

  void record(const RecordedRequest& req) {
    {
      std::lock_guard lock(mu);
      recorded.push_back(req);
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    arrived.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      req.body().clear();
      http::request_parser<http::string_body> parser;
      // A body larger than 64 MiB makes the read fail, which ends the session without a reply.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // This also covers a client that closes a keep-alive connection between requests.
      if (ec) co_return;
      req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // path is the target before "?". query is kept still encoded, and has_query separates "/a?"
      // from "/a".
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) {
        rec.has_query = true;
        rec.query = rec.target.substr(q + 1);
      }
      for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      // Recording comes before decide(), so a dropped or stalled request still counts toward
      // wait_for_requests.
      record(rec);

      ScriptedReply reply = decide(rec);
      // One timer serves the delay, the stall and the pauses between chunks.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.action == ScriptedReply::Action::Drop) co_return;
      if (reply.action == ScriptedReply::Action::Stall) {
        // The connection stays open and silent for an hour, far longer than a test runs.
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
      }

      if (reply.chunks.empty()) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // prepare_payload sets Content-Length from the body. keep_alive mirrors the request, so
        // the loop goes on to read the next request on the same buffer.
        res.prepare_payload();
        auto [wec, wn] =
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
        continue;
      }

      // The chunked head sets Connection: close, so a chunked reply is always the last one on its
      // connection.
      http::response<http::empty_body> head{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) head.set(name, value);
      head.chunked(true);
      head.keep_alive(false);
      // The serializer writes only the head; each chunk is then framed by hand with make_chunk.
      http::response_serializer<http::empty_body> sr{head};
      auto [hec, hn] =
          co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      // Each pause comes before its own piece. For {{0ms,"a"},{200ms,"b"}}, "a" is sent at once
      // and "b" 200 ms later.
      for (const auto& [pause, piece] : reply.chunks) {
        if (pause.count() > 0) {
          timer.expires_after(pause);
          auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (tec) co_return;
        }
        auto [cec, cn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)),
                                                    asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      // Without the final zero-length chunk the client sees a body that never ends.
      if (reply.stall_after_chunks) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      co_await asio::async_write(stream, http::make_chunk_last(),
                                 asio::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
};

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

// This default is a standing reply, so a test's own on() for the same route replaces it and
// enqueue() is served before it.
FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // Every sign-in synchronises messages; an empty list unless a test serves one.
  on("POST", "/im/chat/msg/list", ScriptedReply::envelope(200, nlohmann::json::array()));
  // The raw pointer stays valid for every session because server is Impl's last member and so is
  // destroyed first.
  Impl* impl = impl_.get();
  if (options.tls) {
    impl_->server.emplace("zephyn-fake-backend", [impl](LoopbackServer::TlsStream& stream) {
      return impl->serve(stream);
    });
  } else {
    impl_->server.emplace([impl](tcp::socket& socket) { return impl->serve(socket); });
  }
}

FakeBackend::~FakeBackend() { stop(); }

void FakeBackend::stop() { impl_->server->stop(); }

std::string FakeBackend::base_url() const { return impl_->server->base_url(); }

std::uint16_t FakeBackend::port() const { return impl_->server->port(); }

std::optional<std::filesystem::path> FakeBackend::ca_file() const {
  return impl_->server->ca_file();
}

// The reply is copied on each call, so a standing reply can answer any number of requests.
void FakeBackend::on(std::string method, std::string path, ScriptedReply reply) {
  on(std::move(method), std::move(path),
     Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // operator[] creates the Route when it is missing and leaves any queued replies in place.
  impl_->routes[{std::move(method), std::move(path)}].standing = std::move(handler);
}

void FakeBackend::enqueue(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}].queued.push_back(std::move(reply));
}

void FakeBackend::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Registering the same method and prefix again replaces the earlier handler.
  impl_->prefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Compares against the path without its query, so "/a?x=1" matches "/a".
std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before waiting, so it returns true at once when enough requests have
  // already arrived. It counts only requests since the last clear_requests().
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Only the log is cleared; scripted routes and prefixes stay.
  impl_->recorded.clear();
}

}  // namespace zephyn::testing
