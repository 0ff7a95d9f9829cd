// The byte stream under a WebSocket connection (under TLS when there is TLS): writes gather
// into one socket write and the socket is read in large pieces.
//
// A write is copied into a pending buffer and completes at once. The pending bytes go out in
// one socket write as soon as nothing more is on its way: when no write is in flight, no
// holder asked to wait, and the input already read has all been taken. Input taken in one
// piece holds many frames; the answers to them (acknowledgements, pongs) then leave together
// once the last of them is handled, or when this side next waits for the peer. Above
// kGatherCap pending bytes a write waits for the write in flight to end, so a peer that stops
// reading holds the writer up as a plain socket would.
//
// Held bytes wait at most kGatherHoldLimit: a reader that stops between frames already read
// (it waits on something else) does not keep a send or a heartbeat off the wire.
//
// A failed socket write fails every later write; the reader sees the broken connection from
// the socket itself. Every operation starts on the stream's executor (the connection's strand)
// and completes on its handler's.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zephyn::websocket {

// Pending bytes above which a write waits for the socket.
inline constexpr std::size_t kGatherCap = std::size_t{64} << 10;
// How long written bytes may wait for the input already read to be handled.
inline constexpr std::chrono::microseconds kGatherHoldLimit{1000};
// How much one socket read takes at most.
inline constexpr std::size_t kGatherReadSize = std::size_t{64} << 10;

template <class Next>
class GatherStream {
  using error_code = boost::system::error_code;

  struct Core : std::enable_shared_from_this<Core> {
    template <class... Args>
    explicit Core(Args&&... args)
        : next(std::forward<Args>(args)...),
          woken(next.get_executor(), boost::asio::steady_timer::time_point::max()),
          hold_timer(next.get_executor()),
          in(kGatherReadSize) {}

    bool input_left() const { return in_pos < in_end; }

    // Starts the socket write of what is pending unless it should wait for more.
    void maybe_flush() {
      if ((holds == 0 && !input_left()) || pending.size() >= kGatherCap) {
        flush();
      } else if (!pending.empty() && !hold_armed) {
        // One wait per held batch; a batch that left sooner makes its expiry a no-op.
        hold_armed = true;
        hold_timer.expires_after(hold_limit);
        hold_timer.async_wait([core = this->shared_from_this()](error_code ec) {
          core->hold_armed = false;
          if (!ec) core->flush();
        });
      }
    }

    // The end of a socket write. It continues the work of the thread that started the write,
    // so a write that completes at once is run by that thread after its current step, without
    // waking another for it.
    struct Written {
      std::shared_ptr<Core> core;
      void operator()(error_code ec, std::size_t) { core->written(ec); }
      friend bool asio_handler_is_continuation(Written*) { return true; }
    };

    void flush() {
      if (writing || pending.empty() || failed) return;
      writing = true;
      out.swap(pending);
      // Without an executor of its own the handler runs on the socket's, the stream's strand.
      boost::asio::async_write(next, boost::asio::buffer(out), Written{this->shared_from_this()});
    }

    void written(error_code ec) {
      writing = false;
      out.clear();
      if (ec) {
        failed = ec;
        pending.clear();
      }
      woken.cancel();  // writes waiting for room and drains look again
      if (!failed) maybe_flush();
    }

    Next next;
    // Writes waiting for room and drains wait on it; it never expires, a write's end cancels it.
    boost::asio::steady_timer woken;
    boost::asio::steady_timer hold_timer;
    bool hold_armed = false;
    std::chrono::microseconds hold_limit = kGatherHoldLimit;
    std::vector<char> in;
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    std::string pending;
    std::string out;  // the bytes of the write in flight
    bool writing = false;
    int holds = 0;
    error_code failed;
  };

  template <class Buffers>
  struct ReadOp {
    ReadOp(std::shared_ptr<Core> c, const Buffers& b) : core(std::move(c)), buffers(b) {}
    std::shared_ptr<Core> core;
    Buffers buffers;
    int step = 0;

    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      Core& c = *core;
      if (step == 0) {
        if (c.input_left() || boost::asio::buffer_size(buffers) == 0) {
          // Input already read is taken now, on the stream's strand; only the completion
          // waits, and it goes straight to the reader's executor: one hop, not two.
          taken = take(c);
          step = 2;
          boost::asio::defer(std::move(self));
          return;
        }
        // This side waits for the peer now: what it owes the peer goes first.
        c.flush();
        step = 1;
        c.next.async_read_some(boost::asio::buffer(c.in), std::move(self));
        return;
      }
      if (step == 1) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        c.in_pos = 0;
        c.in_end = n;
        taken = take(c);
      }
      self.complete(error_code{}, taken);
    }

    std::size_t take(Core& c) {
      const std::size_t copied = boost::asio::buffer_copy(
          buffers, boost::asio::buffer(c.in.data() + c.in_pos, c.in_end - c.in_pos));
      c.in_pos += copied;
      if (!c.input_left()) c.maybe_flush();
      return copied;
    }
  };

  template <class Buffers>
  struct WriteOp {
    WriteOp(std::shared_ptr<Core> c, const Buffers& b) : core(std::move(c)), buffers(b) {}
    std::shared_ptr<Core> core;
    Buffers buffers;
    bool done = false;
    error_code result;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, error_code = {}, std::size_t = 0) {
      Core& c = *core;
      if (done) {
        self.complete(result, size);
        return;
      }
      if (!c.failed && c.pending.size() >= kGatherCap) {
        c.flush();
        c.woken.async_wait(std::move(self));
        return;
      }
      done = true;
      if (c.failed) {
        result = c.failed;
      } else {
        size = boost::asio::buffer_size(buffers);
        const std::size_t at = c.pending.size();
        c.pending.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(c.pending.data() + at, size), buffers);
        c.maybe_flush();
      }
      // Deferred, as every completion here: it continues this thread's work, so no other
      // thread is woken to run it. Straight to the writer's executor: one hop, not two.
      boost::asio::defer(std::move(self));
    }
  };

  struct DrainOp {
    explicit DrainOp(std::shared_ptr<Core> c) : core(std::move(c)) {}
    std::shared_ptr<Core> core;
    bool done = false;
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code = {}) {
      Core& c = *core;
      if (done) {
        self.complete(result);
        return;
      }
      c.flush();
      if (c.writing) {
        c.woken.async_wait(std::move(self));
        return;
      }
      done = true;
      // Read here, on the stream's strand: the completion runs on the handler's executor.
      result = c.failed;
      boost::asio::defer(std::move(self));
    }
  };

 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatherStream(Args&&... args)
      : core_(std::make_shared<Core>(std::forward<Args>(args)...)) {}
  GatherStream(GatherStream&&) = default;
  ~GatherStream() {
    // A write in flight keeps the socket; closing it (on the strand, beside that write's end)
    // ends the write now.
    if (!core_) return;
    auto ex = core_->next.get_executor();
    boost::asio::dispatch(ex, [core = std::move(core_)] {
      error_code ignored;
      core->next.close(ignored);
    });
  }

  executor_type get_executor() noexcept { return core_->next.get_executor(); }
  Next& next_layer() { return core_->next; }
  lowest_layer_type& lowest_layer() { return core_->next.lowest_layer(); }

  // How long held bytes may wait (kGatherHoldLimit unless set).
  void set_hold_limit(std::chrono::microseconds limit) { core_->hold_limit = limit; }

  // Between hold() and release() writes only gather (up to kGatherCap); release() sends them.
  void hold() { ++core_->holds; }
  void release() {
    --core_->holds;
    core_->maybe_flush();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<Buffers>(core_, buffers), token, core_->next);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        WriteOp<Buffers>(core_, buffers), token, core_->next);
  }

  // Completes once everything written so far is on the socket, or its write failed.
  template <class Token>
  auto async_drain(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(DrainOp(core_), token, core_->next);
  }

 private:
  std::shared_ptr<Core> core_;
};

// The WebSocket close ends with the socket's teardown: the gathered bytes (the close frame
// among them) go out before it.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.async_drain(boost::asio::bind_executor(
      ex, [role, &stream, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(h));
      }));
}

template <class Next>
void teardown(boost::beast::role_type role, GatherStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace zephyn::websocket
