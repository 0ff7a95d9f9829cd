#include "websocket/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "websocket/gather_stream.h"

namespace zephyn::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using Gathered = GatherStream<tcp::socket>;
using PlainStream = ws::stream<Gathered>;
using TlsStream = ws::stream<asio::ssl::stream<Gathered>>;

Gathered& gathered(PlainStream& s) { return s.next_layer(); }
Gathered& gathered(TlsStream& s) { return s.next_layer().next_layer(); }
tcp::socket& lowest(PlainStream& s) { return gathered(s).next_layer(); }
tcp::socket& lowest(TlsStream& s) { return gathered(s).next_layer(); }

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;      // numeric
  std::string host_hdr;  // Host header: host[:port] as written
  std::string resource;  // path and query
};

AppResult<Target> split_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(AppError::Kind::InvalidArgument, parsed.error().message());
  const auto& u = *parsed;
  Target t;
  const std::string scheme = std::string(u.scheme());
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return fail(AppError::Kind::InvalidArgument,
                fmt::format("unsupported URL scheme '{}'", scheme));
  t.host = std::string(u.host_address());
  if (t.host.empty()) return fail(AppError::Kind::InvalidArgument, "URL has no host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_hdr = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

AppResult<std::shared_ptr<asio::ssl::context>> make_tls_context(const TransportOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  std::string ca;
  if (options.ca_file)
    ca = options.ca_file->string();
  else if (const char* env = std::getenv("CURL_CA_BUNDLE"); env && *env)
    ca = env;
  if (!ca.empty())
    ctx->load_verify_file(ca, ec);
  else
    ctx->set_default_verify_paths(ec);
  if (ec)
    return fail(AppError::Kind::Io, fmt::format("cannot load trust anchors: {}", ec.message()));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

template <class Stream, class Strand>
class BeastTransport final : public Transport,
                             public std::enable_shared_from_this<BeastTransport<Stream, Strand>> {
 public:
  template <class... Args>
  BeastTransport(Strand strand, TransportOptions options, Args&&... args)
      : strand_(strand),
        options_(std::move(options)),
        ws_(std::forward<Args>(args)...),
        resolver_(strand),
        idle_(strand, asio::steady_timer::time_point::max()) {}

  Awaitable<AppResult<>> open(Target target) {
    auto self = this->shared_from_this();
    auto op = do_open(self, std::move(target));
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Awaitable<Incoming> read() override {
    auto self = this->shared_from_this();
    auto op = do_read(self);
    if (co_await on_strand()) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Awaitable<AppResult<>> write_text(std::string text) override {
    auto self = this->shared_from_this();
    auto op = do_write(self, std::move(text));
    if (co_await on_strand()) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Awaitable<AppResult<>> write_texts(std::vector<std::string> texts) override {
    auto self = this->shared_from_this();
    auto op = do_write_all(self, std::move(texts));
    if (co_await on_strand()) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Awaitable<AppResult<>> close() override {
    auto self = this->shared_from_this();
    auto op = do_close(self);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  boost::asio::any_io_executor executor() const override { return strand_; }

  bool write_now(std::string& text, std::function<void(AppResult<>)> done) override {
    // The strand first: off it, even reading the stream's state would race with its owner.
    if (!strand_.running_in_this_thread() || busy_ || closed_here_ || !ws_.is_open()) return false;
    busy_ = true;
    auto owned = std::make_shared<std::string>(std::move(text));
    auto self = this->shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(*owned),
                    asio::bind_executor(asio::any_io_executor(strand_),
                                        [self, owned, done = std::move(done)](
                                            boost::system::error_code ec, std::size_t) {
                                          self->busy_ = false;
                                          self->idle_.cancel();
                                          if (ec)
                                            done(fail(AppError::Kind::Network, ec.message()));
                                          else
                                            done(AppResult<>());
                                        }));
    return true;
  }

  // Keeps what the stream refers to (the TLS context) alive as long as the stream.
  void keep(std::shared_ptr<void> p) { keep_alive_ = std::move(p); }

  void abandon() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] { self->close_socket(); });
  }

  void close_within(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, limit] {
      if (self->closed_here_) return;
      auto timer = std::make_shared<asio::steady_timer>(self->strand_, limit);
      timer->async_wait([self, timer](boost::system::error_code ec) {
        if (!ec && !self->closed_here_) self->close_socket();
      });
    });
  }

 private:
  // Whether the calling coroutine runs on the connection's strand (the reader and the writer
  // do): its operations then run in place, their completions coming back through the same
  // strand, instead of costing a hop there and one back for every frame.
  Awaitable<bool> on_strand() const {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const asio::any_io_executor mine(strand_);
    if (ex == mine) co_return true;
    // A task spawned there runs on a strand of its own over this one.
    const auto* task = ex.target<zephyn::detail::TaskExecutor>();
    co_return task && task->strand().get_inner_executor() == mine;
  }

  void close_socket() {
    closed_here_ = true;
    boost::system::error_code ignored;
    resolver_.cancel();
    lowest(ws_).close(ignored);
  }

  // Fires once at `after` unless cancelled, closing the socket so the pending step fails.
  std::shared_ptr<asio::steady_timer> arm(std::chrono::milliseconds after, bool* fired) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, after);
    auto self = this->shared_from_this();
    timer->async_wait([self, fired](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      self->close_socket();
    });
    return timer;
  }

  static Awaitable<AppResult<>> do_open(std::shared_ptr<BeastTransport> self, Target target) {
    bool timed_out = false;
    auto timer = self->arm(self->options_.handshake_timeout, &timed_out);
    auto failed = [&](const boost::system::error_code& ec) -> AppResult<> {
      timer->cancel();
      if (timed_out)
        return fail(AppError::Kind::TimedOut,
                    fmt::format("handshake timed out after {} ms",
                                self->options_.handshake_timeout.count()));
      return fail(AppError::Kind::Network, ec.message());
    };
    auto [rec, endpoints] = co_await self->resolver_.async_resolve(target.host, target.port, kUse);
    if (rec || timed_out) co_return failed(rec);
    auto [cec, ep] = co_await asio::async_connect(lowest(self->ws_), endpoints, kUse);
    if (cec || timed_out) co_return failed(cec);
    // Small frames (acknowledgements, heartbeats) go out at once, not held for a TCP ACK.
    boost::system::error_code nec;
    lowest(self->ws_).set_option(tcp::no_delay(true), nec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL* ssl = self->ws_.next_layer().native_handle();
      boost::system::error_code aec;
      asio::ip::make_address(target.host, aec);
      if (aec) {
        // SNI and the name check for host names; IP literals are checked as addresses.
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        SSL_set1_host(ssl, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
      }
      auto [hec] =
          co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kUse);
      if (hec || timed_out) co_return failed(hec);
    }
    auto [wec] = co_await self->ws_.async_handshake(target.host_hdr, target.resource, kUse);
    if (wec || timed_out) co_return failed(wec);
    timer->cancel();
    co_return AppResult<>();
  }

  static Awaitable<Incoming> do_read(std::shared_ptr<BeastTransport> self) {
    Incoming in;
    // The message is read straight into the text handed on.
    auto buffer = asio::dynamic_buffer(in.data);
    auto [ec, n] = co_await self->ws_.async_read(buffer, kUse);
    if (!ec) {
      in.kind = self->ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
      co_return in;
    }
    in.data.clear();
    if (ec == ws::error::closed) {
      in.kind = Incoming::Kind::Close;
    } else if (self->closed_here_ || ec == asio::error::operation_aborted) {
      in.kind = Incoming::Kind::Ended;
    } else {
      in.kind = Incoming::Kind::Error;
      in.data = ec.message();
    }
    co_return in;
  }

  // Waits for a frame written by write_now to end, then holds writes off until released.
  static Awaitable<void> claim(std::shared_ptr<BeastTransport> self) {
    while (self->busy_) (void)co_await self->idle_.async_wait(kUse);
    self->busy_ = true;
  }
  void unclaim() {
    busy_ = false;
    idle_.cancel();
  }

  static Awaitable<AppResult<>> do_write(std::shared_ptr<BeastTransport> self, std::string text) {
    co_await claim(self);
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kUse);
    self->unclaim();
    if (ec) co_return fail(AppError::Kind::Network, ec.message());
    co_return AppResult<>();
  }

  static Awaitable<AppResult<>> do_write_all(std::shared_ptr<BeastTransport> self,
                                             std::vector<std::string> texts) {
    co_await claim(self);
    self->ws_.text(true);
    // The frames of a burst leave in one socket write instead of one each.
    gathered(self->ws_).hold();
    AppResult<> out;
    for (const auto& text : texts) {
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kUse);
      if (ec) {
        out = fail(AppError::Kind::Network, ec.message());
        break;
      }
    }
    gathered(self->ws_).release();
    self->unclaim();
    co_return out;
  }

  static Awaitable<AppResult<>> do_close(std::shared_ptr<BeastTransport> self) {
    if (!self->ws_.is_open()) {
      // The peer's close or a failure already ended it: only the socket is left.
      self->close_socket();
      co_return AppResult<>();
    }
    co_await claim(self);
    bool timed_out = false;
    auto timer = self->arm(self->options_.close_wait, &timed_out);
    auto [ec] = co_await self->ws_.async_close(ws::close_code::normal, kUse);
    timer->cancel();
    self->unclaim();
    self->close_socket();
    if (ec && !timed_out) co_return fail(AppError::Kind::Network, ec.message());
    co_return AppResult<>();
  }

  Strand strand_;
  TransportOptions options_;
  std::shared_ptr<void> keep_alive_;
  Stream ws_;
  tcp::resolver resolver_;
  bool closed_here_ = false;
  // A write or the close is under way. Whoever waits for it to end waits on idle_, which
  // never expires: its end cancels the wait.
  bool busy_ = false;
  asio::steady_timer idle_;
};

template <class Strand>
Awaitable<AppResult<std::shared_ptr<Transport>>> open_on(Strand strand, Target target,
                                                         TransportOptions options) {
  if (!target.tls) {
    auto t = std::make_shared<BeastTransport<PlainStream, Strand>>(strand, options, strand);
    auto opened = co_await t->open(std::move(target));
    if (!opened) co_return Err(std::move(opened.error()));
    co_return std::shared_ptr<Transport>(t);
  }
  auto ctx = make_tls_context(options);
  if (!ctx) co_return Err(std::move(ctx.error()));
  auto t = std::make_shared<BeastTransport<TlsStream, Strand>>(strand, options, strand, **ctx);
  t->keep(*ctx);
  auto opened = co_await t->open(std::move(target));
  if (!opened) co_return Err(std::move(opened.error()));
  co_return std::shared_ptr<Transport>(t);
}

}  // namespace

bool Transport::write_now(std::string&, std::function<void(AppResult<>)>) { return false; }

Awaitable<AppResult<>> Transport::write_texts(std::vector<std::string> texts) {
  for (auto& text : texts) {
    auto written = co_await write_text(std::move(text));
    if (!written) co_return written;
  }
  co_return AppResult<>();
}

Awaitable<AppResult<std::shared_ptr<Transport>>> open_transport(std::string url,
                                                                TransportOptions options) {
  auto target = split_url(url);
  if (!target) co_return Err(std::move(target.error()));
  const asio::any_io_executor ex = options.executor;
  // A strand given (a client's lane) is the connection's strand as it is: the client's work
  // and the connection's then take turns on one strand, with no hop between them.
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    co_return co_await open_on(*s, std::move(*target), std::move(options));
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    co_return co_await open_on(*s, std::move(*target), std::move(options));
  // On an io_context (the lane) the strand wraps its executor directly: each operation on the
  // socket copies and re-wraps its executor several times per frame, and that strand fits
  // inside an any_io_executor without a shared allocation. Others get the general strand.
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    co_return co_await open_on(asio::make_strand(*io), std::move(*target), std::move(options));
  co_return co_await open_on(asio::make_strand(ex), std::move(*target), std::move(options));
}

}  // namespace zephyn::websocket
