/*
 * Runs the server on one io_context driven by a thread of its own. An accept coroutine spawns one
 * serve coroutine per connection, which upgrades it, answers heartbeats through that connection's
 * Writer and counts every other frame under a mutex it shares with the waiting methods. send posts
 * onto that thread and pushes to the newest connection's Writer. The bare client makes blocking
 * Beast calls on the caller's thread. answer_each reads on a thread of its own, which the
 * destructor joins after shutting the socket down so its blocked read fails.
 */
#include "support/ws_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

namespace zephyn::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
// as_tuple hands each awaited operation's error code back in a tuple instead of throwing, so every
// loop checks ec and ends quietly.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using Stream = ws::stream<tcp::socket>;

namespace {

// The timestamp is wall-clock milliseconds since the epoch, unlike the steady clock used for
// arrival times.
std::string heartbeat_answer() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return "{\"timestamp\":" + std::to_string(now) + ",\"type\":\"3\"}";
}

// One connection's writes, one at a time, each frame written as soon as the one before is.
struct Writer : std::enable_shared_from_this<Writer> {
  explicit Writer(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
  std::shared_ptr<Stream> stream;
  // The front frame is the one being written; it stays in the deque until its handler pops it, so
  // the buffer outlives the write.
  std::deque<std::string> queue;
  // Beast allows one write in flight per stream, so pump starts nothing while this is set.
  bool writing = false;

  void push(std::string frame) {
    queue.push_back(std::move(frame));
    pump();
  }
  void pump() {
    if (writing || queue.empty()) return;
    writing = true;
    stream->text(true);
    auto self = shared_from_this();
    stream->async_write(asio::buffer(queue.front()),
                        [self](boost::system::error_code ec, std::size_t) {
                          self->queue.pop_front();
                          self->writing = false;
                          if (ec) {
                            // On a write error the frames still waiting are dropped.
                            self->queue.clear();
                            return;
                          }
                          self->pump();
                        });
  }
};

}  // namespace

struct WsPeer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> wanted{0};  // a waiter is woken once received reaches it
  mutable std::mutex mu;
  std::condition_variable cv;
  Clock::time_point last_at{};     // guarded by mu
  std::string last_text;           // guarded by mu
  std::size_t upgraded = 0;        // guarded by mu
  std::shared_ptr<Writer> latest;  // server thread only

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      // Nagle is turned off so small frames go out at once instead of waiting to coalesce.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc, serve(std::make_shared<Stream>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    auto [aec] = co_await stream->async_accept(kUse);
    if (aec) co_return;
    auto writer = std::make_shared<Writer>(stream);
    // Each upgrade replaces latest, so send targets the newest connection even while older ones
    // stay open.
    latest = writer;
    {
      std::lock_guard lock(mu);
      ++upgraded;
    }
    cv.notify_all();
    beast::flat_buffer in;
    for (;;) {
      auto [ec, n] = co_await stream->async_read(in, kUse);
      if (ec) break;
      const auto at = Clock::now();
      std::string_view text(static_cast<const char*>(in.data().data()), in.size());
      // A heartbeat is recognised only by this exact text; any other spelling is counted as an
      // ordinary frame.
      if (text == "{\"type\":\"2\"}") {
        writer->push(heartbeat_answer());
      } else {
        // fetch_add returns the previous value, so the third counted frame gives count 3.
        const auto count = received.fetch_add(1) + 1;
        {
          std::lock_guard lock(mu);
          last_at = at;
          last_text.assign(text);
        }
        // The waiter is notified only once the count reaches the target wait_received stored, not
        // on every frame; the waiter's predicate rechecks received under the lock.
        if (count >= wanted.load()) cv.notify_all();
      }
      // Emptying the buffer makes the next read start fresh; the text view is not used past this
      // point.
      in.consume(in.size());
    }
  }
};

WsPeer::WsPeer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, read back once the acceptor is listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // The thread holds its own shared_ptr to Impl, so the context outlives any other owner while it
  // runs.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

WsPeer::~WsPeer() {
  // stop makes run return even with coroutines still suspended; join finishes before impl_ is
  // released.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t WsPeer::port() const { return impl_->port; }

std::string WsPeer::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws"; }

std::uint64_t WsPeer::received() const { return impl_->received.load(); }

WsPeer::Clock::time_point WsPeer::last_received_at() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_at;
}

std::string WsPeer::last_text() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_text;
}

bool WsPeer::wait_received(std::uint64_t n, std::chrono::milliseconds deadline) {
  // The target is stored before waiting so the server thread knows when a notify is worth sending.
  impl_->wanted.store(n);
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->received.load() >= n; });
}

bool WsPeer::wait_upgraded(std::size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->upgraded >= n; });
}

void WsPeer::send(std::vector<std::string> frames) {
  asio::post(impl_->ioc, [impl = impl_, frames = std::move(frames)]() mutable {
    // Frames sent before any connection has been upgraded are dropped.
    if (!impl->latest) return;
    for (auto& f : frames) impl->latest->push(std::move(f));
  });
}

// --- The bare client ---------------------------------------------------------------------

struct BareWsClient::Impl {
  asio::io_context ioc;
  Stream ws{ioc};
  std::thread answering;
};

BareWsClient::BareWsClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::resolver resolver(impl_->ioc);
  asio::connect(impl_->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  impl_->ws.next_layer().set_option(tcp::no_delay(true));
  impl_->ws.handshake("127.0.0.1", "/ws");
  impl_->ws.text(true);
}

BareWsClient::~BareWsClient() {
  boost::system::error_code ignored;
  // Shutting the socket down makes the answering thread's blocked read fail, so the join below
  // returns.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  if (impl_->answering.joinable()) impl_->answering.join();
  impl_->ws.next_layer().close(ignored);
}

void BareWsClient::write_frames(const std::string& frame, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) impl_->ws.write(asio::buffer(frame));
}

void BareWsClient::answer_each(std::string answer) {
  // The thread keeps a raw pointer to Impl; the destructor joins the thread before impl_ is
  // destroyed.
  impl_->answering = std::thread([impl = impl_.get(), answer = std::move(answer)] {
    beast::flat_buffer in;
    for (;;) {
      boost::system::error_code ec;
      impl->ws.read(in, ec);
      if (ec) return;
      in.consume(in.size());
      impl->ws.write(asio::buffer(answer), ec);
      if (ec) return;
    }
  });
}

}  // namespace zephyn::bench
