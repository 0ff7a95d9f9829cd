// The WebSocket client: one shared object of members behind a copyable handle, the
// application's holder, and the two ways every state change and client event reaches the
// front end.
//
// Who owns what: each client has a lane, one strand over the runtime's lane thread. Its
// connection loop, its live connection (the transport's strand is the lane itself) and every
// step that reads or writes its state run there, so ConnectionCore holds plain members and no
// lock; core() checks the caller in debug builds. Code elsewhere (commands, the credentials'
// follower, tests) posts to the lane and awaits the answer through on_lane() or with_core().
// Two things cross threads: a connection's frame queue, whose senders any thread may use, and
// PublishedState, the copy of `state`, `connected`, `background` and the sender that the lane
// publishes at each change, for status queries and for sends answered on the dispatching
// thread. Tasks of a connection carry its generation: one of an older connection finds the
// generation moved on and leaves the state alone.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "session/credentials.h"
#include "websocket/attempt_window.h"
#include "websocket/frame_queue.h"
#include "websocket/host.h"
#include "websocket/transport.h"
#include "websocket/types.h"

namespace zephyn::websocket {

struct CloseSignal {};

class WsClient;
class WsClientHolder;
// One connection attempt; the connection loop runs establish_connection unless a test
// scripts its own.
using AttemptFn = std::function<Awaitable<AppResult<>>(WsClient)>;

// Where a client lives: its clock, runtime and timing. Tests make their own.
struct ClientEnv {
  Clock* clock = &Clock::system();
  boost::asio::any_io_executor executor;  // required: where the client's tasks run
  // Where a live connection runs (its socket, reader, writer, heartbeat and supervisor): the
  // runtime's lane, so a frame is read, answered and handed on by one thread. Empty: executor.
  boost::asio::any_io_executor lane;
  WsTiming timing;
  AttemptFn attempt;  // empty: establish_connection
  // The holder the fan-out looks the client up in for acknowledgements; required.
  WsClientHolder* holder = nullptr;
  // Trust anchors for "wss://"; unset: $CURL_CA_BUNDLE when set, else the system store.
  std::optional<std::filesystem::path> ca_file;
};

// What the client's loop, its live connection and its commands share. Owned by the client's
// lane: read and written only on it (ClientShared::core() checks this in debug builds), so no
// member needs a lock. `state`, `connected`, `sender` and `background` change only through
// ClientShared's setters, which publish them for other threads.
struct ConnectionCore {
  WsConfig config;
  ConnectionState state = ConnectionState::Disconnected;
  std::int64_t last_pong_time = 0;
  std::uint32_t heartbeat_failures = 0;
  bool heartbeat_active = false;
  std::uint32_t reconnect_attempts = 0;
  bool reconnecting = false;
  std::optional<FrameSender> sender;
  PendingFrames pending_messages;
  bool stop = false;
  bool background = false;
  std::uint32_t background_heartbeat_failures = 0;
  bool connected = false;
  std::vector<Task> task_handles;
  std::optional<Sender<CloseSignal>> close_signal;
  // The current connection's reading task: a disconnection waits for it to end, so that no
  // frame of the old connection reaches the pages after the disconnection is done.
  Task reader;
  // The current connection's transport, so that ending the connection can close a socket
  // whose sending task is held up in a write the peer does not take.
  std::weak_ptr<Transport> link;
  // Which connection is current: tasks of an older one never touch the shared flags.
  std::uint64_t generation = 0;
  // Taken out of the holder by ws_disconnect: no queued starter may connect it again.
  bool retired = false;
  // A connection loop runs; a second ws_init_connection only stores its configuration.
  bool loop_running = false;
  // When the last connection attempts started.
  AttemptWindow attempt_window;
};

// What other threads see of a client: the lane publishes it at each change. A status query
// reads it without waiting for the lane, and a send answered on the dispatching thread hands
// its frame to the published sender.
class PublishedState {
 public:
  ConnectionState state() const;
  bool connected() const;
  bool background() const;
  // Hands the text to the connection's frame queue when the state is Connected with a sender
  // (as FrameSender::send does); nullopt, leaving the text alone, otherwise.
  std::optional<FramePut> send_if_connected(std::string& text) const;

 private:
  friend struct ClientShared;
  mutable std::mutex mu_;
  ConnectionState state_ = ConnectionState::Disconnected;
  bool connected_ = false;
  bool background_ = false;
  std::optional<FrameSender> sender_;
};

// Every member of one client, shared by all of its handles.
struct ClientShared {
  ClientShared(std::shared_ptr<ClientHost> host, ClientEnv env);

  // The lane-owned state; only on the lane.
  ConnectionCore& core() {
    assert(on_lane() && "a client's state is touched only on its lane");
    return core_;
  }
  // The setters of the published members (on the lane).
  void set_state(ConnectionState state);
  void set_connected(bool connected);
  void set_sender(std::optional<FrameSender> sender);
  void set_background(bool background);
  // Lets go of the connection's channels (its sender and close signal) from outside the lane,
  // once the lane has stopped for good and nothing runs there any more.
  void release_channels();

  PublishedState published;
  std::shared_ptr<ClientHost> app_handle;
  // The turn of the connection loops: one runs at a time, in the order they asked. Taken and
  // released only on the lane; it orders the loops and guards no data.
  AsyncMutex<std::monostate> connect_lock;

  Clock* clock;
  boost::asio::any_io_executor executor;
  // The client's lane: one strand over ClientEnv::lane, where its connection loop, its live
  // connection (the transport's strand is this one), its heartbeat and every step that touches
  // its state run.
  boost::asio::any_io_executor lane;
  // True when the caller runs on the lane now: in a step of the lane or of a strand over it.
  bool on_lane() const;
  // True when a coroutine whose executor is `ex` runs on the lane at each of its steps: the
  // lane itself, a task spawned there, or a strand made over either. (A task spawned from the
  // lane may run its first steps inside the lane's turn, and its later ones elsewhere.)
  bool is_lane(const boost::asio::any_io_executor& ex) const;
  WsTiming timing;
  AttemptFn attempt;
  WsClientHolder* holder;
  std::optional<std::filesystem::path> ca_file;

 private:
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  std::variant<IoStrand, AnyStrand> lane_strand_;
  ConnectionCore core_;
};

// A handle on a client; copies share every member.
class WsClient {
 public:
  explicit WsClient(std::shared_ptr<ClientHost> host, ClientEnv env);

  ClientShared* operator->() const { return s_.get(); }
  ClientShared& shared() const { return *s_; }
  bool same_as(const WsClient& o) const { return s_ == o.s_; }

  // What the client's own members keep of it, so that they do not keep it alive.
  std::weak_ptr<ClientShared> weak() const { return s_; }
  // The client again, if it is still alive.
  static std::optional<WsClient> lock(const std::weak_ptr<ClientShared>& weak) {
    if (auto s = weak.lock()) return WsClient(std::move(s));
    return std::nullopt;
  }

 private:
  explicit WsClient(std::shared_ptr<ClientShared> s) : s_(std::move(s)) {}
  std::shared_ptr<ClientShared> s_;
};

// The holder of the one client.
class WsClientHolder {
 public:
  WsClientHolder();

  AsyncRwLock<std::optional<WsClient>>& lock() { return client_; }

  // ws_send_message bodies that have begun and not yet handed their value over (or failed):
  // a send answered at once while one is counted could overtake it.
  void begin_send() { sends_under_way_.fetch_add(1, std::memory_order_acq_rel); }
  void end_send() { sends_under_way_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t sends_under_way() const { return sends_under_way_.load(std::memory_order_acquire); }

 private:
  AsyncRwLock<std::optional<WsClient>> client_;
  std::atomic<std::size_t> sends_under_way_{0};
};

// The application's holder, made at its first use: until a command or a client needs one,
// there is nothing to follow.
class WsClients {
 public:
  WsClients();
  ~WsClients();
  WsClients(const WsClients&) = delete;
  WsClients& operator=(const WsClients&) = delete;

  // Made on first use, once.
  WsClientHolder& holder();
  // The holder when it has been made; null before.
  WsClientHolder* existing() const { return made_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::unique_ptr<WsClientHolder> holder_;
  std::atomic<WsClientHolder*> made_{nullptr};
};

// The only writer of `state` (on the lane): a change is logged and reported, a repeat is
// silent. With unless_stopped, nothing changes once `stop` is set, so a stopping loop cannot
// report after the disconnection did.
Awaitable<void> set_connection_state(WsClient client, ConnectionState state, bool is_reconnection,
                                     bool unless_stopped = false);

// Broadcasts "websocket-event"; a failure is logged and otherwise ignored.
Awaitable<void> emit_websocket_event(WsClient client, WsClientEvent event);

// Spawns a task of this client on its runtime.
Task spawn_on(const WsClient& client, Awaitable<void> body);
// Spawns a task of this client on its lane.
Task spawn_on_lane(const WsClient& client, Awaitable<void> body);

// Runs body on the client's lane and resumes the caller on its own executor with body's
// result; in place when the caller is on the lane already. Body runs to its end even if the
// caller is aborted meanwhile.
template <class T>
Awaitable<T> on_lane(WsClient client, Awaitable<T> body) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (client->is_lane(ex)) co_return co_await std::move(body);
  co_return co_await boost::asio::co_spawn(client->lane, std::move(body),
                                           boost::asio::use_awaitable);
}

// Runs fn(core) on the client's lane and returns its result.
template <class F>
Awaitable<std::invoke_result_t<F&, ConnectionCore&>> with_core(WsClient client, F fn) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (!client->is_lane(ex)) {
    co_return co_await boost::asio::co_spawn(client->lane, with_core(client, std::move(fn)),
                                             boost::asio::use_awaitable);
  }
  co_return fn(client->core());
}

// Keeps the held client's stored token in step with the credentials: once the pair its token
// came from is renewed, or installed again for the same user, the next connection attempt
// carries the new token. A token of another user's pair is never taken.
Awaitable<void> follow_pair(WsClientHolder& holder, const session::Credentials& credentials);

// Runs follow_pair on `runtime` after every change of the pair, on the holder that `holder`
// gives then (none: nothing to follow yet). The runtime must outlive every later change.
void follow_credentials(const std::shared_ptr<session::Credentials>& credentials, Runtime& runtime,
                        std::function<WsClientHolder*()> holder);

}  // namespace zephyn::websocket
