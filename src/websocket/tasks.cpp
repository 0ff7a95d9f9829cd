#include "websocket/tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "base/async_timer.h"
#include "base/log.h"
#include "base/text.h"
#include "websocket/frames.h"

namespace zephyn::websocket {
namespace {

bool is_current(const WsClient& client, std::uint64_t generation) {
  return client->core().generation == generation;
}

void clear_connected(const WsClient& client, std::uint64_t generation) {
  if (is_current(client, generation)) client->set_connected(false);
}

// Returns once `stop` is set, looking at once and then every supervise period.
Awaitable<void> wait_for_stop(WsClient client) {
  while (!client->core().stop) co_await sleep_for(*client->clock, client->timing.supervise_period);
}

// What follows a failed write: the error line, `connected` cleared, the socket closed.
void write_failed(const WsClient& client, std::uint64_t generation, Transport& transport,
                  const AppError& error) {
  logging::error(kLogTarget, " Failed to send message: {}", error.text());
  clear_connected(client, generation);
  transport.abandon();  // a failed write leaves nothing worth a close handshake
}

// Writes the frame and those queued behind it (up to a turn's worth) in one turn, and counts
// them out of the queue's budget; false when the connection is gone.
Awaitable<bool> write_frame(const WsClient& client, std::uint64_t generation, Transport& transport,
                            FrameBudget& budget, std::string text, Receiver<std::string>& frames) {
  std::size_t count = 1;
  std::size_t bytes = text.size();
  std::optional<std::string> more;
  if (bytes < kWriteTurnBytes) more = frames.try_recv();
  AppResult<> written;
  if (!more) {
    written = co_await transport.write_text(std::move(text));
  } else {
    std::vector<std::string> turn;
    turn.push_back(std::move(text));
    for (; more; more = frames.try_recv()) {
      ++count;
      bytes += more->size();
      turn.push_back(std::move(*more));
      if (turn.size() >= kWriteTurnFrames || bytes >= kWriteTurnBytes) break;
    }
    written = co_await transport.write_texts(std::move(turn));
  }
  budget.give_back(bytes, count);
  if (written) co_return true;
  write_failed(client, generation, transport, written.error());
  co_return false;
}

Awaitable<void> close_connection(Transport& transport) {
  logging::info(kLogTarget, "Received close signal, actively closing WebSocket connection");
  auto closed = co_await transport.close();
  if (closed)
    logging::info(kLogTarget, "WebSocket connection actively closed");
  else
    logging::warn(kLogTarget, "Error closing WebSocket connection: {}", closed.error().text());
}

}  // namespace

FrameShortcut direct_writes(const WsClient& client, std::uint64_t generation,
                            std::weak_ptr<Transport> transport,
                            std::shared_ptr<FrameBudget> budget) {
  // The shortcut lives in the client's sender: it holds the client weakly.
  return [weak = client.weak(), generation, transport = std::move(transport),
          budget = std::move(budget)](std::string& text) {
    auto client = WsClient::lock(weak);
    auto link = transport.lock();
    // Called only on the lane (the transport takes the text only on its strand, which is the
    // lane): anywhere else the frame goes through the queue.
    if (!client || !link || !(*client)->on_lane() || (*client)->core().stop) return false;
    const std::size_t size = text.size();
    return link->write_now(text, [weak, generation, transport, budget, size](AppResult<> written) {
      budget->give_back(size);
      if (written) return;
      auto client = WsClient::lock(weak);
      auto link = transport.lock();
      if (client && link) write_failed(*client, generation, *link, written.error());
    });
  };
}

Awaitable<void> run_send_task(WsClient client, std::uint64_t generation,
                              std::shared_ptr<Transport> transport, Receiver<std::string> frames,
                              Receiver<CloseSignal> close, std::shared_ptr<FrameBudget> budget) {
  bool frames_open = true;
  bool close_open = true;
  for (;;) {
    if (client->core().stop) {
      // The client is being stopped: its disconnection wants this socket closed, and its
      // close signal may have been queued behind the frame just written.
      co_await close_connection(*transport);
      co_return;
    }
    if (frames_open && close_open) {
      auto next = co_await select_recv(frames, close);
      if (next.index() == 0) {
        auto& frame = std::get<0>(next);
        if (!frame) {
          frames_open = false;
          continue;
        }
        if (!co_await write_frame(client, generation, *transport, *budget, std::move(*frame),
                                  frames))
          co_return;
      } else {
        if (!std::get<1>(next)) {
          close_open = false;
          continue;
        }
        co_await close_connection(*transport);
        co_return;
      }
    } else if (frames_open) {
      auto frame = co_await frames.recv();
      if (!frame) co_return;
      if (!co_await write_frame(client, generation, *transport, *budget, std::move(*frame), frames))
        co_return;
    } else if (close_open) {
      auto signal = co_await close.recv();
      if (!signal) co_return;
      co_await close_connection(*transport);
      co_return;
    } else {
      co_return;
    }
  }
}

Awaitable<void> run_receive_task(WsClient client, std::uint64_t generation,
                                 std::shared_ptr<Transport> transport) {
  for (;;) {
    Incoming in = co_await transport->read();
    switch (in.kind) {
      case Incoming::Kind::Text:
        co_await handle_text_message(std::move(in.data), client, generation);
        break;
      case Incoming::Kind::Binary:
        // Binary UTF-8 is read as text; anything else is dropped without a trace.
        if (text::is_utf8(in.data))
          co_await handle_text_message(std::move(in.data), client, generation);
        break;
      case Incoming::Kind::Close:
        logging::info(kLogTarget, "WebSocket connection closed");
        clear_connected(client, generation);
        co_return;
      case Incoming::Kind::Error:
        logging::error(kLogTarget, " WebSocket message receive error: {}", in.data);
        clear_connected(client, generation);
        co_return;
      case Incoming::Kind::Ended:
        co_return;
    }
  }
}

// Which of the two tasks or the stop signal ends first (index 0, 1 or 2).
static Awaitable<std::variant<std::monostate, std::monostate, std::monostate>> first_to_end(
    Task& send, Task& receive, WsClient client) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (send.join() || receive.join() || wait_for_stop(std::move(client)));
}

Awaitable<void> supervise_connection_tasks(WsClient client, std::uint64_t generation, Task send,
                                           Task receive) {
  auto first = co_await on_own_strand(first_to_end(send, receive, client));
  switch (first.index()) {
    case 0:
      logging::info(kLogTarget, "Message sending task ended");
      break;
    case 1:
      logging::info(kLogTarget, "Message receiving task ended");
      break;
    default:
      logging::info(kLogTarget, "Received stop signal");
      break;
  }
  if (!is_current(client, generation)) co_return;
  client->core().heartbeat_active = false;
  client->set_sender(std::nullopt);
}

}  // namespace zephyn::websocket
