// The real-time connection against baselines measured in the same run:
// - incoming frames through handle_text_message (1 KB chat messages, unknown types) against
//   nlohmann's parse and dump of the same frames, through a headless application whose
//   event lines go nowhere, with the log file on; a variant without log outputs shows
//   logging's share;
// - acknowledgement latency on loopback against a bare Beast echo round trip;
// - ws_send_message through the dispatcher to the server's wire against a bare Beast writer;
// - a lost connection to the next handshake against a bare Beast connect and upgrade.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "shell/headless/headless_backend.h"
#include "support/async_test.h"
#include "support/fake_ws_server.h"
#include "websocket/commands.h"
#include "websocket/frame_queue.h"
#include "websocket/frames.h"
#include "websocket/host.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace {

using namespace zephyn;
using namespace zephyn::websocket;
using nlohmann::json;
using zephyn::testing::FakeWsServer;
using Clk = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;

class NullHost final : public ClientHost {
 public:
  AppResult<> emit(std::string_view, const json&) override { return {}; }
  AppResult<> emit_to(std::string_view, std::string_view, const json&) override { return {}; }
  Awaitable<AppResult<>> sync_messages() override { co_return AppResult<>(); }
};

std::string chat_frame(int i) {
  std::string text(900, 'x');
  return json{
      {"type", "receiveMessage"},
      {"data",
       {{"message", {{"id", std::to_string(i)}, {"roomId", "r1"}, {"body", {{"content", text}}}}},
        {"fromUser", {{"uid", "u2"}}}}}}
      .dump();
}
std::string unknown_frame(int i) {
  return json{{"type", "somethingNew"}, {"data", {{"n", i}, {"pad", std::string(900, 'y')}}}}
      .dump();
}

void log_to_file(bool on) {
  static const auto dir = std::filesystem::temp_directory_path() / "zephyn-ws-bench-logs";
  logging::set_console_enabled(false);
  if (on)
    (void)logging::init_logging(dir);
  else
    logging::close_log_file();
}

// --- Incoming frames --------------------------------------------------------------------

// A built application on the headless back end whose event lines go nowhere, with a "home"
// window, so events take the whole path a page's would.
struct HeadlessApp {
  HeadlessApp() {
    auto backend = std::make_unique<shell::HeadlessBackend>([](const std::string&) {});
    shell::AppContext context;
    context.info = {"Bench", "1", "com.zephyn.bench"};
    context.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto built = shell::AppBuilder().build(std::move(context), runtime, std::move(backend));
    if (!built) throw std::runtime_error(built.error());
    app = std::move(built->app);
    shell::WindowConfig home;
    home.label = "home";
    home.url = "/home";
    if (!app->create_window(home)) throw std::runtime_error("no home window");
  }
  Runtime runtime;
  std::unique_ptr<shell::App> app;
};

void frames_through_client(benchmark::State& state, bool chat, bool log_file) {
  log_to_file(log_file);
  HeadlessApp headless;
  asio::io_context ioc;
  WsClientHolder holder;
  ClientEnv env;
  env.executor = ioc.get_executor();
  env.holder = &holder;
  WsClient client(app_host(*headless.app, {}), env);
  auto frames = make_frame_queue(FrameQueueLimits{});
  {
    auto install = [&](ConnectionCore&) {
      client->set_sender(frames.sender);
      client->set_state(ConnectionState::Connected);
    };
    auto installed = zephyn::testing::start_on(ioc.get_executor(), with_core(client, install));
    zephyn::testing::drain(ioc);
    installed.get();
  }
  *holder.lock().try_write().value() = client;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(chat ? chat_frame(i) : unknown_frame(i));
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = texts[n++ % texts.size()];
    bytes += text.size();
    // On the client's lane, where the connection's reader runs.
    auto done = zephyn::testing::start_on(client->lane, handle_text_message(text, client, 0));
    zephyn::testing::drain(ioc);
    done.get();
    // Written at once: the frames go back to the queue's budget as the sending task gives them.
    while (auto frame = frames.receiver.try_recv()) frames.budget->give_back(frame->size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  *holder.lock().try_write().value() = std::nullopt;
  log_to_file(false);
}

void frames_baseline(benchmark::State& state, bool chat) {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(chat ? chat_frame(i) : unknown_frame(i));
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = json::parse(texts[n++ % texts.size()]);
    benchmark::DoNotOptimize(v.dump());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

BENCHMARK_CAPTURE(frames_baseline, chat_1k_parse_dump, true);
BENCHMARK_CAPTURE(frames_through_client, chat_1k_log_file, true, true);
BENCHMARK_CAPTURE(frames_through_client, chat_1k_no_log_output, true, false);
BENCHMARK_CAPTURE(frames_baseline, unknown_parse_dump, false);
BENCHMARK_CAPTURE(frames_through_client, unknown_log_file, false, true);
BENCHMARK_CAPTURE(frames_through_client, unknown_no_log_output, false, false);

// --- Loopback: shared helpers -------------------------------------------------------------

void report_percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A live client of the library on a runtime of its own, connected to `server`.
struct LiveClient {
  explicit LiveClient(FakeWsServer& server, WsTiming timing = {}) {
    ClientEnv env;
    env.executor = runtime.executor();
    // The connection runs on the runtime's lane, as in the program.
    env.lane = runtime.lane();
    env.holder = &holder;
    env.timing = timing;
    client.emplace(std::make_shared<NullHost>(), env);
    *holder.lock().try_write().value() = *client;
    WsConfig config;
    config.url = server.url();
    config.clientId = "bench";
    config.heartbeatInterval = 3'600'000;
    loop = spawn(runtime.executor(), connect_websocket(*client, config));
  }
  ~LiveClient() {
    zephyn::testing::block_on(runtime.executor(), disconnect_websocket(*client));
    zephyn::testing::block_on(runtime.executor(), loop.join());
    *holder.lock().try_write().value() = std::nullopt;
  }
  Runtime runtime;
  WsClientHolder holder;
  std::optional<WsClient> client;
  Task loop;
};

// A bare Beast client on its own thread's context.
struct BareClient {
  explicit BareClient(std::uint16_t port) : ws(ioc) {
    asio::ip::tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", "/ws");
  }
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws;
};

// --- Acknowledgement latency -----------------------------------------------------------------

void ack_latency(benchmark::State& state) {
  FakeWsServer server;
  LiveClient live(server);
  server.wait_for_upgrades(1);
  server.wait_for_frames(0, 1);  // the first heartbeat
  std::size_t frames = 1;
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const auto start = Clk::now();
    server.send_text(0, chat_frame(i++));
    server.wait_for_frames(0, ++frames);
    micros.push_back(std::chrono::duration<double, std::micro>(Clk::now() - start).count());
  }
  report_percentiles(state, std::move(micros));
}

void echo_latency(benchmark::State& state) {
  FakeWsServer server;
  server.on_text([](const std::string& t) { return std::vector<std::string>{t}; });
  BareClient bare(server.port());
  const std::string frame = chat_frame(0);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clk::now();
    bare.ws.write(asio::buffer(frame));
    beast::flat_buffer buffer;
    bare.ws.read(buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(Clk::now() - start).count());
  }
  report_percentiles(state, std::move(micros));
  bare.ws.close(beast::websocket::close_code::normal);
}

BENCHMARK(echo_latency)->Iterations(2000)->UseRealTime();
BENCHMARK(ack_latency)->Iterations(2000)->UseRealTime();

// --- ws_send_message through the dispatcher ---------------------------------------------------

void send_through_dispatcher(benchmark::State& state) {
  FakeWsServer server;
  HeadlessApp headless;
  auto& app = *headless.app;
  LiveClient live(server);
  // The commands reach the client through the application's holder.
  std::shared_ptr<Services> services = make_services();
  WsClientHolder& holder = services->get<WsClients>().holder();
  *holder.lock().try_write().value() = *live.client;
  // The first heartbeat goes out once the client is connected: sends are written, not queued.
  server.wait_for_frames(0, 1);
  const json value = json::parse(chat_frame(0));
  std::size_t sent = 0, refused = 0;
  for (auto _ : state) {
    std::promise<shell::InvokeReply> reply;
    shell::Invocation inv;
    inv.command = "ws_send_message";
    inv.args = json{{"params", {{"data", value}}}};
    inv.window_label = "home";
    inv.responder = shell::Responder(
        "ws_send_message", [&reply](shell::InvokeReply r) { reply.set_value(std::move(r)); });
    dispatch_command(app, services, inv);
    const shell::InvokeReply answer = reply.get_future().get();
    // The writer runs on the lane beside this thread; when it falls behind, the connection's
    // bounded queue refuses a send, as it would the page's. Counted, not an error.
    if (!answer && answer.error().find("outgoing queue full") != std::string::npos) {
      ++refused;
      continue;
    }
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    ++sent;
  }
  server.wait_for_frames(0, sent + 1, std::chrono::seconds(60));
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  *holder.lock().try_write().value() = std::nullopt;
}

void send_bare(benchmark::State& state) {
  FakeWsServer server;
  BareClient bare(server.port());
  const std::string frame = json::parse(chat_frame(0)).dump();
  std::size_t sent = 0;
  for (auto _ : state) {
    bare.ws.write(asio::buffer(frame));
    ++sent;
  }
  server.wait_for_frames(0, sent, std::chrono::seconds(60));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  bare.ws.close(beast::websocket::close_code::normal);
}

// Bursts of 10,000 1 KB values handed to the client at once (the writer's half of a burst of
// sends, without the command path): frames at the server per second, beside the same
// frames written by the bare writer.
constexpr std::size_t kSendBurst = 10'000;

void send_burst_through_client(benchmark::State& state) {
  FakeWsServer server;
  LiveClient live(server);
  server.wait_for_frames(0, 1);  // the first heartbeat: the client is connected
  const json value = json::parse(chat_frame(0));
  std::size_t at_server = 1, refused = 0;
  for (auto _ : state) {
    const auto start = Clk::now();
    const std::size_t failed = zephyn::testing::block_on(
        (*live.client)->executor, [](WsClient c, const json& v) -> Awaitable<std::size_t> {
          std::size_t n = 0;
          // As ws_send_message does: straight into a live connection's queue, through the
          // lane only when that cannot take it.
          for (std::size_t i = 0; i < kSendBurst; ++i)
            if (!send_ws_message_now(c, v) && !co_await send_ws_message(c, v)) ++n;
          co_return n;
        }(*live.client, value));
    refused += failed;
    at_server += kSendBurst - failed;
    if (!server.wait_for_frames(0, at_server, std::chrono::seconds(60)))
      return state.SkipWithError("frames missing");
    state.SetIterationTime(std::chrono::duration<double>(Clk::now() - start).count());
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(static_cast<std::int64_t>(at_server - 1));
}

void send_burst_bare(benchmark::State& state) {
  FakeWsServer server;
  BareClient bare(server.port());
  const std::string frame = json::parse(chat_frame(0)).dump();
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = Clk::now();
    for (std::size_t i = 0; i < kSendBurst; ++i) bare.ws.write(asio::buffer(frame));
    sent += kSendBurst;
    if (!server.wait_for_frames(0, sent, std::chrono::seconds(60)))
      return state.SkipWithError("frames missing");
    state.SetIterationTime(std::chrono::duration<double>(Clk::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  bare.ws.close(beast::websocket::close_code::normal);
}

BENCHMARK(send_bare)->UseRealTime();
BENCHMARK(send_through_dispatcher)->UseRealTime();
BENCHMARK(send_burst_bare)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(send_burst_through_client)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Loss to the next handshake ----------------------------------------------------------------

void loss_to_handshake(benchmark::State& state) {
  FakeWsServer server;
  // Each loss here ends a healthy connection: none counts as a failed attempt, and no window
  // of attempts holds the next one back.
  WsTiming timing;
  timing.short_connection = std::chrono::milliseconds(0);
  timing.window_attempts = 0;
  LiveClient live(server, timing);
  server.wait_for_upgrades(1);
  std::size_t index = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clk::now();
    server.send_close(index++);
    server.wait_for_upgrades(index + 1);
    micros.push_back(std::chrono::duration<double, std::micro>(Clk::now() - start).count());
  }
  report_percentiles(state, std::move(micros));
}

void bare_connect(benchmark::State& state) {
  FakeWsServer server;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clk::now();
    BareClient bare(server.port());
    micros.push_back(std::chrono::duration<double, std::micro>(Clk::now() - start).count());
    bare.ws.close(beast::websocket::close_code::normal);
  }
  report_percentiles(state, std::move(micros));
}

BENCHMARK(bare_connect)->Iterations(50)->UseRealTime();
BENCHMARK(loss_to_handshake)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
