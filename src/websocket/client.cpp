/*
 * Builds each client's shared members and its lane strand, and moves values between the lane and
 * other threads. The lane-side setters write ConnectionCore through core() and copy the value into
 * PublishedState under its mutex, which other threads read without waiting for the lane. State
 * changes and token updates are posted to the lane through on_lane(), which runs in place when the
 * caller is there already; the application's holder is built once on first use and found again
 * through existing().
 */
#include "websocket/client.h"

#include "base/log.h"
#include "shell/ipc.h"

namespace zephyn::websocket {

namespace {

// The strand of a lane: over an io_context's own executor when the lane is one (the runtime's
// lane is), which keeps a socket's per-operation executor copies free of shared allocations.
std::variant<boost::asio::strand<boost::asio::io_context::executor_type>,
             boost::asio::strand<boost::asio::any_io_executor>>
strand_over(const boost::asio::any_io_executor& ex) {
  // An io_context executor gets a strand over its concrete type; any other executor gets a strand
  // over any_io_executor.
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace

ClientShared::ClientShared(std::shared_ptr<ClientHost> host, ClientEnv env)
    : app_handle(std::move(host)),
      clock(env.clock),
      executor(std::move(env.executor)),
      timing(env.timing),
      attempt(std::move(env.attempt)),
      holder(env.holder),
      ca_file(std::move(env.ca_file)),
      lane_strand_(strand_over(env.lane ? env.lane : executor)) {
  // lane is declared before lane_strand_ and so is built first; it can take the strand's executor
  // only here, in the body.
  lane = std::visit([](const auto& s) { return boost::asio::any_io_executor(s); }, lane_strand_);
}

ConnectionState PublishedState::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool PublishedState::connected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

bool PublishedState::background() const {
  std::lock_guard lk(mu_);
  return background_;
}

std::optional<FramePut> PublishedState::send_if_connected(std::string& text) const {
  std::lock_guard lk(mu_);
  // The check and the send share the lock, so the sender cannot be swapped out between them; the
  // text is moved only when it is sent and otherwise stays with the caller.
  if (state_ != ConnectionState::Connected || !sender_) return std::nullopt;
  const FramePut put = sender_->send(std::move(text));
  return put;
}

void ClientShared::set_state(ConnectionState state) {
  // This setter and the connected and background ones write the lane copy first, through core()'s
  // lane check, then the published copy under the lock.
  core().state = state;
  std::lock_guard lk(published.mu_);
  published.state_ = state;
}

void ClientShared::set_connected(bool connected) {
  core().connected = connected;
  std::lock_guard lk(published.mu_);
  published.connected_ = connected;
}

void ClientShared::set_sender(std::optional<FrameSender> sender) {
  std::optional<FrameSender> old;
  {
    std::lock_guard lk(published.mu_);
    // The previous sender is swapped into old, so it is destroyed at the end of the function,
    // after the lock has been released.
    old.swap(published.sender_);
    published.sender_ = sender;
  }
  core().sender = std::move(sender);
}

void ClientShared::set_background(bool background) {
  core().background = background;
  std::lock_guard lk(published.mu_);
  published.background_ = background;
}

void ClientShared::release_channels() {
  {
    std::lock_guard lk(published.mu_);
    published.sender_.reset();
  }
  // core_ is used directly because this runs off the lane, where core() would fail its debug
  // check.
  core_.sender.reset();
  core_.close_signal.reset();
}

bool ClientShared::is_lane(const boost::asio::any_io_executor& ex) const {
  if (ex == lane) return true;
  // Task executors and strands over any_io_executor are unwrapped to their inner executor until
  // the lane is found or nothing is left to unwrap.
  if (const auto* task = ex.target<zephyn::detail::TaskExecutor>())
    return is_lane(task->strand().get_inner_executor());
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return is_lane(strand->get_inner_executor());
  return false;
}

bool ClientShared::on_lane() const {
  return std::visit([](const auto& s) { return s.running_in_this_thread(); }, lane_strand_);
}

WsClient::WsClient(std::shared_ptr<ClientHost> host, ClientEnv env)
    : s_(std::make_shared<ClientShared>(std::move(host), std::move(env))) {}

WsClientHolder::WsClientHolder() = default;

WsClients::WsClients() = default;
WsClients::~WsClients() = default;

WsClientHolder& WsClients::holder() {
  std::call_once(once_, [this] {
    logging::info(kLogTarget, "Creating global WebSocket client container");
    holder_ = std::make_unique<WsClientHolder>();
    // The release store pairs with existing()'s acquire load, so a thread that sees the pointer
    // sees the finished holder.
    made_.store(holder_.get(), std::memory_order_release);
  });
  return *holder_;
}

namespace {

Awaitable<void> set_state_on_lane(WsClient client, ConnectionState state, bool is_reconnection,
                                  bool unless_stopped) {
  ConnectionCore& core = client->core();
  // A repeat of the current state returns before logging or emitting; with unless_stopped, nothing
  // changes once stop is set.
  if (core.state == state) co_return;
  if (unless_stopped && core.stop) co_return;
  client->set_state(state);
  logging::info(kLogTarget, "Connection state changed: {}", log_name(state));
  ConnectionStateChanged event;
  event.state = std::string(front_end_name(state));
  event.is_reconnection = is_reconnection;
  WsClientEvent ev(std::move(event));
  co_await emit_websocket_event(client, std::move(ev));
}

Awaitable<void> follow_pair_on_lane(WsClient client, const session::Credentials& credentials) {
  WsConfig& config = client->core().config;
  // Read on the lane: followers that run out of order all end on the newest token.
  auto next = credentials.successor_of(config.token);
  // No successor, or one equal to the stored token, leaves the configuration alone.
  if (!next || next == config.token) co_return;
  config.token = std::move(next);
  logging::info(kLogTarget, "WebSocket token updated to the renewed one for the next connection");
}

}  // namespace

Awaitable<void> set_connection_state(WsClient client, ConnectionState state, bool is_reconnection,
                                     bool unless_stopped) {
  co_await on_lane(client, set_state_on_lane(client, state, is_reconnection, unless_stopped));
}

Awaitable<void> emit_websocket_event(WsClient client, WsClientEvent event) {
  auto sent = client->app_handle->emit("websocket-event", shell::raw_json(event_text(event)));
  if (!sent) logging::error(kLogTarget, " Failed to emit WebSocket event: {}", sent.error().text());
  co_return;
}

Task spawn_on(const WsClient& client, Awaitable<void> body) {
  return spawn(client->executor, std::move(body));
}

Task spawn_on_lane(const WsClient& client, Awaitable<void> body) {
  return spawn(client->lane, std::move(body));
}

Awaitable<void> follow_pair(WsClientHolder& holder, const session::Credentials& credentials) {
  std::optional<WsClient> client;
  {
    // The client is copied out and the read lock released before waiting on the lane.
    auto held = co_await holder.lock().read();
    client = *held;
  }
  if (!client) co_return;
  co_await on_lane(*client, follow_pair_on_lane(*client, credentials));
}

void follow_credentials(const std::shared_ptr<session::Credentials>& credentials, Runtime& runtime,
                        std::function<WsClientHolder*()> holder) {
  // The credentials keep their listeners: a weak reference keeps them from keeping themselves.
  std::weak_ptr<session::Credentials> weak = credentials;
  credentials->subscribe(
      [weak, runtime = &runtime, holder = std::move(holder)](session::PairChange) {
        auto creds = weak.lock();
        // The holder is asked for at each change, so one made after subscribing is still followed;
        // a dropped credentials object or no holder yet skips the change.
        WsClientHolder* target = holder();
        if (!creds || !target) return;
        spawn(runtime->executor(),
              [](WsClientHolder& h, std::shared_ptr<session::Credentials> c) -> Awaitable<void> {
                co_await follow_pair(h, *c);
              }(*target, std::move(creds)));
      });
}

}  // namespace zephyn::websocket
