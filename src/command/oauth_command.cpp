#include "command/oauth_command.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <utility>

namespace zephyn::command {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The events a sign-in callback raises: the backend's tokens, or a Gitee authorisation code.
constexpr std::string_view kOAuthTokenEvent = "oauth-token";
constexpr std::string_view kGiteeAuthCodeEvent = "gitee-auth-code";

constexpr std::size_t kReadLimit = 1024;

// A connection that has sent nothing is handed over by the kernel only once this many seconds
// have passed (rounded up to its SYN-ACK retransmissions: about 3 s), so a flood of silent
// connections waits in the kernel, without descriptors, while a browser's callback is accepted
// as soon as its request arrives, with the request already there to read.
constexpr int kDeferAcceptSeconds = 2;

Result<tcp::acceptor, error_code> bind_listener(const asio::any_io_executor& ex,
                                                const std::string& address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Err(ec);
  tcp::endpoint ep(ip, port);
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT,
                          &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds) != 0) {
    ec = error_code(errno, boost::system::system_category());
  }
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec);
  return acceptor;
}

// Connections being served at once.
constexpr std::size_t kMaxConnections = 256;

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool answering = false;  // its request has been read: it is answered, never dropped
  bool dropped = false;    // its read was cancelled to make room
};

// The connections the listener serves, oldest first, and the slots they take; used only on
// the listener's strand.
struct Connections {
  std::list<std::shared_ptr<Connection>> open;
  Semaphore slots{kMaxConnections};

  static void close(tcp::socket& socket) {
    error_code ignored;
    socket.close(ignored);
  }
  // Drops the oldest connection that has sent nothing yet: its read is cancelled, so it ends
  // at once, unanswered, and gives its slot back. A read that has taken its request already
  // is past cancelling and answers. False when every connection has sent its request.
  bool drop_oldest_idle() {
    for (auto& c : open) {
      if (c->answering || c->dropped || !c->socket.is_open()) continue;
      error_code ec;
      if (c->socket.available(ec) > 0 && !ec) continue;
      c->dropped = true;
      c->socket.cancel(ec);
      return true;
    }
    return false;
  }
  void close_all() {
    for (auto& c : open) close(c->socket);
    open.clear();
  }
};

// Closes every connection when the listener ends, aborted or not, so that none outlives it.
struct CloseAllOnExit {
  std::shared_ptr<Connections> connections;
  ~CloseAllOnExit() { connections->close_all(); }
};

struct CallbackContext {
  std::string secret;
  OAuthEmit emit;
  Clock* clock;
  Clock::Duration read_timeout;
};

// A connection's place among the served ones: the permit goes back before the connections
// (and their semaphore) can go.
struct Slot {
  std::shared_ptr<Connections> connections;
  SemaphorePermit permit;
};

// One connection: a single read within its own time limit, then the reply.
Awaitable<void> serve_callback(std::shared_ptr<Connection> conn, Slot slot,
                               std::shared_ptr<const CallbackContext> ctx) {
  std::array<char, kReadLimit> buf{};
  auto read = co_await with_timeout(
      *ctx->clock, ctx->read_timeout,
      conn->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
  // Silent past the time-out, or dropped to make room: closed without a reply.
  bool answer = read.has_value();
  std::size_t n = 0;
  if (answer) {
    auto [rec, got] = *read;
    answer = !rec || rec == asio::error::eof;
    n = rec ? 0 : got;
  }
  if (answer && conn->socket.is_open()) {
    conn->answering = true;
    const std::string text = utf8_lossy(std::string_view(buf.data(), n));
    OAuthCallbackOutcome outcome = handle_oauth_callback(text, ctx->secret);
    if (outcome.event) {
      (void)ctx->emit(outcome.event->first, nlohmann::json(outcome.event->second));
    }
    // A few hundred bytes into a fresh connection's send buffer: the write never waits on
    // the peer.
    co_await asio::async_write(conn->socket, asio::buffer(outcome.reply),
                               asio::as_tuple(asio::use_awaitable));
  }
  slot.connections->open.remove(conn);
  Connections::close(conn->socket);
}

// Accepts until accepting fails or the task is aborted (which closes the listening socket
// and every connection with the task's frame); each connection is served on its own. When
// every slot is taken, the oldest connection that has sent nothing makes room; when each has
// sent its request, the newcomer waits for one of them to be answered. A callback is accepted
// with its request already there (see kDeferAcceptSeconds), so it is never the one dropped.
Awaitable<void> run_oauth_callback_server(tcp::acceptor acceptor, std::string secret,
                                          OAuthEmit emit, Clock* clock,
                                          Clock::Duration read_timeout) {
  auto ctx = std::make_shared<const CallbackContext>(
      CallbackContext{std::move(secret), std::move(emit), clock, read_timeout});
  CloseAllOnExit guard{std::make_shared<Connections>()};
  Connections& connections = *guard.connections;
  // Connections run on this task's strand, and are dropped with it when it is aborted.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [aec, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::would_block || aec == asio::error::try_again) continue;
    if (aec) break;
    auto conn = std::make_shared<Connection>(std::move(accepted));
    std::optional<SemaphorePermit> permit = connections.slots.try_acquire();
    if (!permit) {
      connections.drop_oldest_idle();
      SemaphorePermit freed = co_await connections.slots.acquire();
      permit.emplace(std::move(freed));
    }
    connections.open.push_back(conn);
    Slot slot{guard.connections, std::move(*permit)};
    asio::co_spawn(ex, serve_callback(conn, std::move(slot), ctx), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
}

// Length of the valid UTF-8 character at the start of `s`, or 0 when there is none, with
// `prefix` set to how many bytes belong to the broken sequence (at least 1).
std::size_t utf8_char(std::string_view s, std::size_t& prefix) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size()) {
      prefix = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      prefix = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    std::size_t len = utf8_char(bytes.substr(i), prefix);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += prefix;
    }
  }
  return out;
}

std::string_view oauth_param(std::string_view request_text, std::string_view name_eq) {
  auto at = request_text.find(name_eq);
  if (at == std::string_view::npos) return {};
  std::string_view rest = request_text.substr(at + name_eq.size());
  return rest.substr(0, rest.find_first_of("& "));
}

bool secret_matches(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

OAuthCallbackOutcome handle_oauth_callback(std::string_view request_text, std::string_view secret) {
  OAuthCallbackOutcome out;
  if (!secret_matches(oauth_param(request_text, "secret="), secret)) {
    out.reply = kOAuthBadRequest;
    return out;
  }
  if (request_text.find("token=") != std::string_view::npos) {
    out.event.emplace(
        kOAuthTokenEvent,
        fmt::format("token={}&refreshToken={}&uid={}", oauth_param(request_text, "token="),
                    oauth_param(request_text, "refreshToken="), oauth_param(request_text, "uid=")));
    out.reply = kOAuthSuccessPage;
  } else if (request_text.find("code=") != std::string_view::npos) {
    out.event.emplace(kGiteeAuthCodeEvent, std::string(oauth_param(request_text, "code=")));
    out.reply = kOAuthSuccessPage;
  } else {
    out.reply = kOAuthPlainOk;
  }
  return out;
}

AppResult<std::string> make_oauth_secret() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::Kind::Io, fmt::format("生成授权密钥失败: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

Awaitable<AppResult<OAuthServerStart>> start_oauth_listener(OAuthServerState& state,
                                                            asio::any_io_executor ex,
                                                            OAuthEmit emit,
                                                            OAuthServerOptions options) {
  Clock* clock = options.clock ? options.clock : &Clock::system();

  // 1. Stop the previous listener; it closes its socket at its next suspension point.
  std::optional<Task> previous;
  {
    std::lock_guard lk(state.mu);
    previous = std::exchange(state.server_task, std::nullopt);
  }
  if (previous) previous->abort();
  previous.reset();

  // 2. Bind, once more after a pause when the old socket is still closing.
  auto bound = bind_listener(ex, options.address, options.port);
  if (!bound) {
    co_await sleep_for(*clock, options.retry_delay);
    bound = bind_listener(ex, options.address, options.port);
    if (!bound) {
      co_return fail(AppError::Kind::Unavailable,
                     fmt::format("启动本地授权服务失败(端口 {} 被占用): {}", options.port,
                                 bound.error().message()));
    }
  }
  tcp::acceptor acceptor = std::move(*bound);

  // 3.
  error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    co_return fail(AppError::Kind::Network, ec.message());
  }

  // 4.
  auto secret = make_oauth_secret();
  if (!secret) co_return Err(std::move(secret.error()));

  // 5-6. A task stored meanwhile by a concurrent start is only released, not stopped.
  Task task = spawn(ex, run_oauth_callback_server(std::move(acceptor), *secret, std::move(emit),
                                                  clock, options.read_timeout));
  {
    std::lock_guard lk(state.mu);
    state.server_task = std::move(task);
  }
  co_return OAuthServerStart{local.port(), std::move(*secret)};
}

Awaitable<CommandResult> start_oauth_server(CommandContext ctx) {
  shell::App& app = ctx.app();
  auto state = ctx.services().get<Registered<OAuthServerState>>().get();
  if (!state) co_return Err(state_not_managed_text(ctx.command()));
  // The application refuses an event only for its name or its payload.
  OAuthEmit emit = [&app](std::string_view event, const nlohmann::json& payload) {
    return with_kind(app.emit(event, payload), AppError::Kind::InvalidArgument);
  };
  auto ex = co_await asio::this_coro::executor;
  // Named rather than a default argument: GCC 12 destroys such coroutine arguments twice.
  OAuthServerOptions options;
  auto started = co_await start_oauth_listener(*state, ex, std::move(emit), options);
  if (!started) co_return Err(started.error().text());
  nlohmann::json reply = nlohmann::json::object();
  reply["port"] = started->port;
  reply["secret"] = started->secret;
  co_return reply;
}

void register_oauth_commands(CommandRegistry& registry) {
  registry.add_async(command_name::start_oauth_server, &start_oauth_server);
}

}  // namespace zephyn::command
