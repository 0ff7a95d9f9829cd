#include "support/fake_ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

namespace zephyn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Turns errors into tuple elements, so each coroutine tests an error code instead of catching
// exceptions.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

namespace {

// For Close, code is the close status and data is unused; the other kinds use only data.
struct Out {
  enum class Kind { Text, Binary, Close } kind;
  std::string data;
  std::uint16_t code = 1000;
};

// What the test thread can do to one live connection; all of it runs on the server thread.
struct Link {
  // send queues an outgoing frame; drop closes the connection's socket.
  std::function<void(Out)> send;
  std::function<void()> drop;
};

}  // namespace

// Shared ownership lets the loop thread, each connection coroutine and each posted handler keep
// Impl alive on their own.
struct FakeWsServer::Impl : std::enable_shared_from_this<Impl> {
  Options options;
  // PEM of the generated CA; it stays empty without TLS or when Options supplies the certificate.
  std::string ca;
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Consumed one entry per accepted connection, in accept order.
  std::deque<Behaviour> scripted;
  Responder responder;
  // Indexed by connection number in accept order; entries are appended and never removed.
  std::vector<WsServerConnection> records;
  std::map<std::size_t, Link> links;
  // What a test asked of a connection that was open but not yet served (its upgrade written,
  // the link not yet registered): done as soon as the link is.
  std::map<std::size_t, std::vector<std::function<void(Link&)>>> early;
  // Sockets of Silent connections, kept here so stop() can close them.
  std::vector<std::shared_ptr<tcp::socket>> silent;
  bool stopped = false;

  template <class F>
  bool wait(std::chrono::milliseconds timeout, F pred) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }

  // change runs under mu, and waiters are woken only after the lock is released.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lk(mu);
      change();
    }
    cv.notify_all();
  }

  Behaviour next_behaviour() {
    std::lock_guard lk(mu);
    if (scripted.empty()) return Behaviour::Accept;
    Behaviour b = scripted.front();
    scripted.pop_front();
    return b;
  }

  // Only the first close time is kept, so a drop followed by the coroutine's own end does not move
  // it. Erasing the link discards later sends, and erasing early discards actions still pending.
  void mark_closed(std::size_t index) {
    note([&] {
      if (!records[index].closed) records[index].closed = Clock::now();
      links.erase(index);
      early.erase(index);
    });
  }

  // Registers a connection's link and does what was asked of it before; on the server's loop.
  void register_link(std::size_t index, Link link, const std::function<void()>& also = {}) {
    // The held actions run outside the lock on a copy of the link, because an action such as
    // drop's calls mark_closed, which takes mu again.
    std::vector<std::function<void(Link&)>> held;
    note([&] {
      if (also) also();
      links[index] = link;
      if (auto it = early.find(index); it != early.end()) {
        held = std::move(it->second);
        early.erase(it);
      }
    });
    for (auto& act : held) act(link);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Closing the acceptor in stop() ends this loop with an error.
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      std::size_t index = 0;
      // The record exists before any handshake, so connection_count() includes connections that
      // never upgrade.
      note([&] {
        index = records.size();
        WsServerConnection rec;
        rec.opened = Clock::now();
        records.push_back(std::move(rec));
      });
      auto self = shared_from_this();
      asio::co_spawn(ioc, serve(self, std::move(socket), index), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket,
                                     std::size_t index) {
    const Behaviour behaviour = self->next_behaviour();
    if (behaviour == Behaviour::Silent) {
      // The socket is shared so that the drop action, the silent list and this read loop each keep
      // it alive.
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      self->register_link(index,
                          Link{[](Out) {},
                               [held] {
                                 boost::system::error_code ignored;
                                 held->close(ignored);
                               }},
                          [&] { self->silent.push_back(held); });
      // Reads and ignores whatever comes, so that the client's close is seen and recorded.
      char sink[512];
      for (;;) {
        // The loop ends on the peer's close or when drop() or stop() closes the socket.
        auto [ec, n] = co_await held->async_read_some(asio::buffer(sink), kUse);
        if (ec) break;
      }
      self->mark_closed(index);
      co_return;
    }
    if (!self->options.tls) {
      auto stream = std::make_shared<ws::stream<tcp::socket>>(std::move(socket));
      co_await run(self, stream, index, behaviour);
    } else {
      auto stream = std::make_shared<ws::stream<asio::ssl::stream<tcp::socket>>>(std::move(socket),
                                                                                 *self->tls);
      auto [ec] =
          co_await stream->next_layer().async_handshake(asio::ssl::stream_base::server, kUse);
      if (ec) {
        self->mark_closed(index);
        co_return;
      }
      co_await run(self, stream, index, behaviour);
    }
  }

  template <class Stream>
  static tcp::socket& lowest(Stream& s) {
    return beast::get_lowest_layer(s);
  }

  template <class Stream>
  static asio::awaitable<void> run(std::shared_ptr<Impl> self, std::shared_ptr<Stream> stream,
                                   std::size_t index, Behaviour behaviour) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The HTTP request is read from the layer below the WebSocket, so its target and headers can
    // be recorded, or refused, before the upgrade.
    auto [rec, read_bytes] = co_await http::async_read(stream->next_layer(), buffer, req, kUse);
    if (rec) {
      self->mark_closed(index);
      co_return;
    }
    self->note([&] {
      auto& r = self->records[index];
      r.target = std::string(req.target());
      for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    });
    if (behaviour == Behaviour::Refuse) {
      // 11 is Beast's encoding of HTTP/1.1.
      http::response<http::string_body> res{http::status::service_unavailable, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = "unavailable";
      res.prepare_payload();
      co_await http::async_write(stream->next_layer(), res, kUse);
      boost::system::error_code ignored;
      lowest(*stream).close(ignored);
      self->mark_closed(index);
      co_return;
    }
    // Accepting with the request already read writes the upgrade answer.
    auto [aec] = co_await stream->async_accept(req, kUse);
    if (aec) {
      self->mark_closed(index);
      co_return;
    }
    // Writes go out one at a time through this queue.
    auto queue = std::make_shared<std::deque<Out>>();
    // The writing flag allows only one write in flight, since the stream takes one write at a
    // time. For example, a second send_text waits in the queue until the first write's done
    // handler pumps again. Everything here runs on the loop thread, so no lock is taken.
    auto writing = std::make_shared<bool>(false);
    auto pump = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_pump = pump;
    *pump = [stream, queue, writing, weak_pump, self] {
      if (*writing || queue->empty()) return;
      *writing = true;
      Out out = std::move(queue->front());
      queue->pop_front();
      // done reaches the pump only through a weak pointer, so a pending write does not keep the
      // pump alive.
      auto done = [writing, weak_pump](boost::system::error_code, std::size_t = 0) {
        *writing = false;
        if (auto p = weak_pump.lock()) (*p)();
      };
      if (out.kind == Out::Kind::Close) {
        stream->async_close(ws::close_reason(out.code),
                            [done](boost::system::error_code ec) { done(ec); });
      } else {
        // Sets the frame type used by the next write.
        stream->text(out.kind == Out::Kind::Text);
        // The payload lives in a shared_ptr owned by the handler, because the buffer must outlive
        // the asynchronous write.
        auto data = std::make_shared<std::string>(std::move(out.data));
        stream->async_write(asio::buffer(*data), [done, data](boost::system::error_code ec,
                                                              std::size_t n) { done(ec, n); });
      }
    };
    // upgraded is set under the same lock in which the link becomes visible.
    self->register_link(index,
                        Link{[queue, pump](Out o) {
                               queue->push_back(std::move(o));
                               (*pump)();
                             },
                             [stream] {
                               boost::system::error_code ignored;
                               lowest(*stream).close(ignored);
                             }},
                        [&] { self->records[index].upgraded = true; });
    // After queueing the close frame, execution falls through to the read loop, which ends once
    // the close handshake completes.
    if (behaviour == Behaviour::AcceptThenClose) {
      queue->push_back(Out{Out::Kind::Close, {}, 1000});
      (*pump)();
    }
    if (behaviour == Behaviour::AcceptThenStall) {
      // Waits without reading until the connection fails or is dropped (or the server stops).
      (void)co_await lowest(*stream).async_wait(tcp::socket::wait_error, kUse);
      boost::system::error_code ignored;
      lowest(*stream).close(ignored);
      self->mark_closed(index);
      *pump = nullptr;
      co_return;
    }
    for (;;) {
      beast::flat_buffer in;
      auto [ec, n] = co_await stream->async_read(in, kUse);
      if (ec) {
        // Only a close frame from the peer records a code; other read errors leave close_code
        // unset.
        if (ec == ws::error::closed) {
          self->note([&] { self->records[index].close_code = stream->reason().code; });
        }
        break;
      }
      std::string data = beast::buffers_to_string(in.data());
      const bool text = stream->got_text();
      // The responder is copied under the lock and called outside it, so an on_text() replacement
      // applies from the next frame on.
      Responder responder;
      self->note([&] {
        self->records[index].frames.push_back(WsServerFrame{text, data, Clock::now()});
        responder = self->responder;
      });
      // Binary frames are recorded but never answered.
      if (text && responder) {
        for (auto& reply : responder(data)) {
          queue->push_back(Out{Out::Kind::Text, std::move(reply)});
        }
        (*pump)();
      }
    }
    boost::system::error_code ignored;
    lowest(*stream).close(ignored);
    self->mark_closed(index);
    // The pump's closure refers to itself through `pump`; break the cycle.
    *pump = nullptr;
  }

  // The action is discarded when there is neither a link nor an open record, that is, for a closed
  // connection or an unknown index.
  void post_to(std::size_t index, std::function<void(Link&)> act) {
    auto self = shared_from_this();
    asio::post(ioc, [self, index, act] {
      std::optional<Link> link;
      {
        std::lock_guard lk(self->mu);
        auto it = self->links.find(index);
        if (it != self->links.end()) {
          link = it->second;
        } else if (index < self->records.size() && !self->records[index].closed) {
          // Accepted, but its serving coroutine has not registered the link yet: the client
          // can already have read its upgrade answer.
          self->early[index].push_back(act);
        }
      }
      if (link) act(*link);
    });
  }
};

FakeWsServer::FakeWsServer() : FakeWsServer(Options{}) {}

FakeWsServer::FakeWsServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    TestCertificate cert;
    if (impl_->options.certificate) {
      cert = *impl_->options.certificate;
    } else {
      TestCa ca = make_test_ca();
      impl_->ca = ca.cert_pem;
      cert = make_leaf_certificate(ca, "IP:127.0.0.1,DNS:localhost");
    }
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  // Binding to port 0 lets the system choose the port, which is then read back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // The thread holds its own reference to Impl while the loop runs.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeWsServer::~FakeWsServer() { stop(); }

std::uint16_t FakeWsServer::port() const { return impl_->port; }

std::string FakeWsServer::url(const std::string& path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

const std::string& FakeWsServer::ca_pem() const { return impl_->ca; }

void FakeWsServer::script(Behaviour behaviour) {
  std::lock_guard lk(impl_->mu);
  impl_->scripted.push_back(behaviour);
}

void FakeWsServer::on_text(Responder responder) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(responder);
}

FakeWsServer::Responder FakeWsServer::heartbeat_responder() {
  return [](const std::string& text) -> std::vector<std::string> {
    // Parsing without exceptions turns non-JSON into a discarded value, which is not an object, so
    // no reply is sent. For {"type":"2"} the reply is {"type":"3","timestamp":<milliseconds since
    // the epoch>}.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object() || v.value("type", std::string()) != "2") return {};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return {nlohmann::json{{"type", "3"}, {"timestamp", now}}.dump()};
  };
}

void FakeWsServer::send_text(std::size_t connection, std::string text) {
  impl_->post_to(connection, [text](Link& l) { l.send(Out{Out::Kind::Text, text}); });
}

void FakeWsServer::send_binary(std::size_t connection, std::string bytes) {
  impl_->post_to(connection, [bytes](Link& l) { l.send(Out{Out::Kind::Binary, bytes}); });
}

void FakeWsServer::send_close(std::size_t connection, std::uint16_t code) {
  impl_->post_to(connection, [code](Link& l) { l.send(Out{Out::Kind::Close, {}, code}); });
}

void FakeWsServer::drop(std::size_t connection) {
  auto impl = impl_;
  // The record is marked closed right after the socket is closed, without waiting for the
  // coroutine to notice.
  impl_->post_to(connection, [impl, connection](Link& l) {
    l.drop();
    impl->mark_closed(connection);
  });
}

std::size_t FakeWsServer::connection_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records.size();
}

std::size_t FakeWsServer::open_count() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records)
    if (!r.closed) ++n;
  return n;
}

bool FakeWsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->records.size() >= n; });
}

bool FakeWsServer::wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    std::size_t k = 0;
    for (const auto& r : impl_->records)
      if (r.upgraded) ++k;
    return k >= n;
  });
}

bool FakeWsServer::wait_for_frames(std::size_t connection, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    return connection < impl_->records.size() && impl_->records[connection].frames.size() >= n;
  });
}

bool FakeWsServer::wait_for_open(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    std::size_t k = 0;
    for (const auto& r : impl_->records)
      if (!r.closed) ++k;
    // Checks for equality rather than at least, so wait_for_open(0) confirms that every connection
    // has closed.
    return k == n;
  });
}

bool FakeWsServer::wait_for_closed(std::size_t connection,
                                   std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    return connection < impl_->records.size() && impl_->records[connection].closed.has_value();
  });
}

std::vector<WsServerConnection> FakeWsServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}

WsServerConnection FakeWsServer::connection(std::size_t index) const {
  std::lock_guard lk(impl_->mu);
  // An out-of-range index gives a default, empty record.
  return index < impl_->records.size() ? impl_->records[index] : WsServerConnection{};
}

// Runs once. Closing the acceptor, every link and every silent socket on the loop ends all
// coroutines, and join waits for the loop to run out of work.
void FakeWsServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto impl = impl_;
  asio::post(impl_->ioc, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::map<std::size_t, Link> links;
    {
      std::lock_guard lk(impl->mu);
      // The links are copied under mu, and each is then dropped outside it.
      links = impl->links;
    }
    for (auto& [i, l] : links) l.drop();
    for (auto& s : impl->silent) s->close(ignored);
  });
  // With every socket closed the connections' coroutines finish and the loop runs dry.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zephyn::testing
