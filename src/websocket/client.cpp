#include "websocket/client.h"

#include "base/log.h"
#include "shell/ipc.h"

namespace zephyn::websocket {

void LinkSlot::set(std::weak_ptr<Transport> transport) {
  std::lock_guard lk(mu_);
  transport_ = std::move(transport);
}

std::shared_ptr<Transport> LinkSlot::take() {
  std::lock_guard lk(mu_);
  std::weak_ptr<Transport> taken;
  taken.swap(transport_);
  return taken.lock();
}

namespace {

// The strand of a lane: over an io_context's own executor when the lane is one (the runtime's
// lane is), which keeps a socket's per-operation executor copies free of shared allocations.
std::variant<boost::asio::strand<boost::asio::io_context::executor_type>,
             boost::asio::strand<boost::asio::any_io_executor>>
strand_over(const boost::asio::any_io_executor& ex) {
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
  lane = std::visit([](const auto& s) { return boost::asio::any_io_executor(s); }, lane_strand_);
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
    made_.store(holder_.get(), std::memory_order_release);
  });
  return *holder_;
}

Awaitable<void> set_connection_state(WsClient client, ConnectionState state, bool is_reconnection,
                                     bool unless_stopped) {
  {
    auto guard = co_await client->state.write();
    if (*guard == state) co_return;
    if (unless_stopped && client->stop.load()) co_return;
    *guard = state;
  }
  logging::info(kLogTarget, "Connection state changed: {}", log_name(state));
  ConnectionStateChanged event;
  event.state = std::string(front_end_name(state));
  event.is_reconnection = is_reconnection;
  WsClientEvent ev(std::move(event));
  co_await emit_websocket_event(client, std::move(ev));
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
    auto held = co_await holder.lock().read();
    client = *held;
  }
  if (!client) co_return;
  auto config = co_await (*client)->config.write();
  // Read under the lock: followers that run out of order all end on the newest token.
  auto next = credentials.successor_of(config->token);
  if (!next || next == config->token) co_return;
  config->token = std::move(next);
  logging::info(kLogTarget, "WebSocket token updated to the renewed one for the next connection");
}

void follow_credentials(const std::shared_ptr<session::Credentials>& credentials, Runtime& runtime,
                        std::function<WsClientHolder*()> holder) {
  // The credentials keep their listeners: a weak reference keeps them from keeping themselves.
  std::weak_ptr<session::Credentials> weak = credentials;
  credentials->subscribe(
      [weak, runtime = &runtime, holder = std::move(holder)](session::PairChange) {
        auto creds = weak.lock();
        WsClientHolder* target = holder();
        if (!creds || !target) return;
        spawn(runtime->executor(),
              [](WsClientHolder& h, std::shared_ptr<session::Credentials> c) -> Awaitable<void> {
                co_await follow_pair(h, *c);
              }(*target, std::move(creds)));
      });
}

}  // namespace zephyn::websocket
