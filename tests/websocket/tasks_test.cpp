// A live connection's tasks, against the fake WebSocket server over ws and wss, and against a
// scripted transport where the server cannot produce the fault.
#include "websocket/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/connection.h"
#include "websocket/loop.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using std::chrono::milliseconds;
using testing::DrivenClient;
using testing::RecordingHost;
using testing::state_event;
using zephyn::testing::FakeWsServer;
using zephyn::testing::LogCapture;

std::filesystem::path write_pem(const std::string& pem, const std::string& name) {
  auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << pem;
  return path;
}

// A client on a runtime of its own and the real clock, connected to a fake server; its
// connection runs on the runtime's lane, as the application's does, unless given another.
struct Live {
  explicit Live(FakeWsServer& server, std::optional<std::filesystem::path> ca = std::nullopt,
                WsTiming timing = {}, boost::asio::any_io_executor lane = {})
      : host(std::make_shared<RecordingHost>()), client(host, [&] {
          ClientEnv env;
          env.executor = runtime.executor();
          env.lane = lane ? lane : runtime.lane();
          env.holder = &holder;
          env.ca_file = std::move(ca);
          env.timing = timing;
          env.timing.handshake_timeout = milliseconds(3000);
          return env;
        }()) {
    WsConfig config;
    config.url = server.url();
    config.clientId = "c1";
    config.token = "tok";
    testing::on_lane_of(runtime, client, [&config](ConnectionCore& c) { c.config = config; });
    *holder.lock().try_write().value() = client;
  }
  ~Live() {
    zephyn::testing::block_on(runtime.executor(), disconnect_websocket(client));
    *holder.lock().try_write().value() = std::nullopt;
  }
  AppResult<> connect() {
    return zephyn::testing::block_on(runtime.executor(), establish_connection(client));
  }
  template <class M>
  M get(M ConnectionCore::*member) {
    return testing::on_lane_of(runtime, client, [member](ConnectionCore& c) { return c.*member; });
  }
  Runtime runtime{2, 1};
  WsClientHolder holder;
  std::shared_ptr<RecordingHost> host;
  WsClient client;
};

class WsTasksOverTransport : public ::testing::TestWithParam<bool> {};

TEST_P(WsTasksOverTransport, HeartbeatAcknowledgementAndServerClose) {
  FakeWsServer server(FakeWsServer::Options{GetParam(), std::nullopt});
  server.on_text(FakeWsServer::heartbeat_responder());
  std::optional<std::filesystem::path> ca;
  if (GetParam()) ca = write_pem(server.ca_pem(), "ws-ca");
  LogCapture logs;
  Live live(server, ca);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 1));
  auto conn = server.connection(0);
  EXPECT_EQ(conn.target, "/ws?clientId=c1&Token=tok");
  for (const auto& [name, value] : conn.headers)
    EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" ||
                name.starts_with("Sec-WebSocket-"))
        << name;
  EXPECT_EQ(conn.frames[0].data, R"({"type":"2"})");
  ASSERT_TRUE(live.host->wait_for("heartbeatStatusChanged"));
  EXPECT_NE(live.get(&ConnectionCore::last_pong_time), 0);

  server.send_text(0, R"({"type":"receiveMessage","data":{"message":{"id":"m1"}}})");
  ASSERT_TRUE(server.wait_for_frames(0, 2));
  auto ack = nlohmann::json::parse(server.connection(0).frames[1].data);
  EXPECT_EQ(ack["type"], "15");
  EXPECT_EQ(ack["data"]["msgId"], "m1");
  // The acknowledgement leaves before the message's events are handed over: wait for both,
  // "ws-receive-message" then "websocket-event".
  ASSERT_TRUE(live.host->wait_until([](const std::vector<testing::EmittedEvent>& evs) {
    return evs.size() >= 2 && evs[evs.size() - 2].name == "ws-receive-message" &&
           evs.back().name == "websocket-event";
  }));

  server.send_close(0);
  ASSERT_TRUE(logs.wait_for("Message receiving task ended"));
  EXPECT_FALSE(live.get(&ConnectionCore::connected));
  ASSERT_TRUE(server.wait_for_closed(0));
  EXPECT_EQ(logs.count(logging::Level::Info, "WebSocket connection closed"), 1u);
  EXPECT_FALSE(logs.contains("tok"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTasksOverTransport, ::testing::Values(false, true));

TEST(WsTasks, BinaryFramesAreReadAsTextOnlyWhenUtf8) {
  FakeWsServer server;
  Live live(server);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_upgrades(1));
  server.send_binary(0, R"({"type":"3","timestamp":1})");
  ASSERT_TRUE(live.host->wait_for("heartbeatStatusChanged"));
  live.host->clear();
  server.send_binary(0, std::string("\xff\xfe{\"type\":\"online\"}", 19));
  server.send_text(0, R"({"type":"offline"})");
  ASSERT_TRUE(live.host->wait_for("ws-offline"));
  for (const auto& e : live.host->events()) EXPECT_EQ(e.payload.find("online"), std::string::npos);
}

TEST(WsTasks, TcpDropIsAnErrorThatClearsConnected) {
  FakeWsServer server;
  LogCapture logs;
  Live live(server);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_upgrades(1));
  server.drop(0);
  ASSERT_TRUE(logs.wait_for("Message receiving task ended"));
  EXPECT_FALSE(live.get(&ConnectionCore::connected));
  EXPECT_EQ(logs.count(logging::Level::Error, " WebSocket message receive error: "), 1u);
}

TEST(WsTasks, QueuedValuesGoFirstInOrder) {
  FakeWsServer server;
  Live live(server);
  zephyn::testing::block_on(live.runtime.executor(), [](WsClient c) -> Awaitable<void> {
    co_await set_connection_state(c, ConnectionState::Connecting, false);
    for (int i = 1; i <= 3; ++i) {
      nlohmann::json value{{"n", i}};
      (void)co_await send_ws_message(c, std::move(value));
    }
  }(live.client));
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 4));
  auto frames = server.connection(0).frames;
  EXPECT_EQ(frames[0].data, R"({"n":1})");
  EXPECT_EQ(frames[1].data, R"({"n":2})");
  EXPECT_EQ(frames[2].data, R"({"n":3})");
  EXPECT_EQ(frames[3].data, R"({"type":"2"})");
}

// Whether pred holds before the deadline, looked at again and again meanwhile.
bool eventually(const std::function<bool()>& pred,
                std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return pred();
}

// A lone chat message's acknowledgement is on the wire while the message's events are still
// being made: it waits neither for them nor for the reader's next read.
TEST_P(WsTasksOverTransport, ALoneAcknowledgementIsOnTheWireBeforeTheMessagesEvents) {
  FakeWsServer server(FakeWsServer::Options{GetParam(), std::nullopt});
  server.on_text(FakeWsServer::heartbeat_responder());
  std::optional<std::filesystem::path> ca;
  if (GetParam()) ca = write_pem(server.ca_pem(), "ws-ca");
  Live live(server, ca);
  auto acked = [&] {
    for (const auto& f : server.connection(0).frames)
      if (f.data.find(R"("msgId":"m1")") != std::string::npos) return true;
    return false;
  };
  std::atomic<int> acked_at_event{-1};
  live.host->on_emit = [&](std::string_view name) {
    // The reader stays here until the peer has the acknowledgement, or gives up.
    if (name == "ws-receive-message") acked_at_event = eventually(acked) ? 1 : 0;
  };
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 1));  // the first heartbeat
  server.send_text(0, R"({"type":"receiveMessage","data":{"message":{"id":"m1"}}})");
  ASSERT_TRUE(live.host->wait_for("ws-receive-message"));
  EXPECT_EQ(acked_at_event.load(), 1);
}

// Value i of a burst: mostly small, now and then one larger than a whole write turn.
nlohmann::json burst_value(int i) {
  const std::size_t pad = i % 50 == 7 ? kWriteTurnBytes + 1000 : std::size_t(i) * 13 % 2000;
  return nlohmann::json{{"n", i}, {"pad", std::string(pad, 'p')}};
}

// Sends made in a burst leave in turns of several frames (corked over TCP): the peer gets each
// one whole and in the order sent, and a lone send after the burst as well.
TEST_P(WsTasksOverTransport, ABurstOfSendsArrivesWholeAndInOrder) {
  FakeWsServer server(FakeWsServer::Options{GetParam(), std::nullopt});
  std::optional<std::filesystem::path> ca;
  if (GetParam()) ca = write_pem(server.ca_pem(), "ws-ca");
  Live live(server, ca);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 1));  // the first heartbeat
  auto send = [&](int first, int count) {
    return zephyn::testing::block_on(live.runtime.executor(),
                                     [](WsClient c, int first, int count) -> Awaitable<int> {
                                       int failed = 0;
                                       for (int i = first; i < first + count; ++i)
                                         if (!co_await send_ws_message(c, burst_value(i))) ++failed;
                                       co_return failed;
                                     }(live.client, first, count));
  };
  auto sent = [&] {
    std::vector<std::string> got;
    for (const auto& f : server.connection(0).frames)
      if (f.data != R"({"type":"2"})") got.push_back(f.data);
    return got;
  };
  constexpr int kBurst = 300;
  for (int round = 0; round < 2; ++round) {
    const int total = round == 0 ? kBurst : kBurst + 1;
    EXPECT_EQ(round == 0 ? send(0, kBurst) : send(kBurst, 1), 0);
    ASSERT_TRUE(server.wait_for_frames(0, std::size_t(total) + 1));
    // A heartbeat may have come among them.
    ASSERT_TRUE(
        eventually([&] { return sent().size() >= std::size_t(total); },
                   std::chrono::duration_cast<std::chrono::seconds>(zephyn::testing::kPatience)));
    auto got = sent();
    ASSERT_EQ(got.size(), std::size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(got[i], burst_value(i).dump()) << "frame " << i;
  }
}

// Where the connection runs: the runtime's lane (an io_context of one thread), or a pool of
// threads, which is no io_context and whose handlers may run on either thread.
struct BurstCase {
  bool tls;
  bool pool_lane;
};

class WsBurstOverTransport : public ::testing::TestWithParam<BurstCase> {};

// Chat messages pushed back to back, many to one socket read: each is acknowledged once, the
// acknowledgements in the order of the messages, and the events come in that order too.
TEST_P(WsBurstOverTransport, ABurstOfChatMessagesIsAcknowledgedAndDeliveredInOrder) {
  const bool tls = GetParam().tls;
  boost::asio::thread_pool pool(2);
  boost::asio::any_io_executor lane;
  if (GetParam().pool_lane) lane = pool.get_executor();
  FakeWsServer server(FakeWsServer::Options{tls, std::nullopt});
  server.on_text(FakeWsServer::heartbeat_responder());
  std::optional<std::filesystem::path> ca;
  if (tls) ca = write_pem(server.ca_pem(), "ws-ca");
  Live live(server, ca, {}, lane);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 1));  // the first heartbeat
  constexpr int kBurst = 200;
  auto id = [](int i) { return "m" + std::to_string(i); };
  for (int i = 0; i < kBurst; ++i)
    server.send_text(0,
                     R"({"type":"receiveMessage","data":{"message":{"id":")" + id(i) + R"("}}})");
  auto acks = [&] {
    std::vector<std::string> got;
    for (const auto& f : server.connection(0).frames) {
      auto v = nlohmann::json::parse(f.data);
      if (v["type"] == "15") got.push_back(v["data"]["msgId"]);
    }
    return got;
  };
  ASSERT_TRUE(
      eventually([&] { return acks().size() >= std::size_t(kBurst); },
                 std::chrono::duration_cast<std::chrono::seconds>(zephyn::testing::kPatience)));
  ASSERT_TRUE(live.host->wait_until([](const std::vector<testing::EmittedEvent>& evs) {
    return std::count_if(evs.begin(), evs.end(),
                         [](const auto& e) { return e.name == "ws-receive-message"; }) >= kBurst;
  }));
  auto got = acks();
  ASSERT_EQ(got.size(), std::size_t(kBurst));
  std::vector<std::string> delivered;
  for (const auto& e : live.host->events())
    if (e.name == "ws-receive-message")
      delivered.push_back(nlohmann::json::parse(e.payload)["message"]["id"]);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(got[i], id(i)) << "acknowledgement " << i;
    ASSERT_EQ(delivered[i], id(i)) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTlsOnLaneOrPool, WsBurstOverTransport,
                         ::testing::Values(BurstCase{false, false}, BurstCase{true, false},
                                           BurstCase{false, true}, BurstCase{true, true}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                           return std::string(info.param.tls ? "Tls" : "Plain") +
                                  (info.param.pool_lane ? "OnPool" : "OnLane");
                         });

// Sends from plain threads and from the runtime's workers, while the connection's writer runs
// on the lane: every frame arrives, and each sender's in the order it sent them.
TEST(WsTasks, SendsFromManyThreadsArriveInOrderPerSender) {
  FakeWsServer server;
  Live live(server);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_frames(0, 1));  // the first heartbeat
  constexpr int kThreads = 3;
  constexpr int kTasks = 3;
  constexpr int kEach = 200;
  auto value = [](int from, int n) { return nlohmann::json{{"from", from}, {"n", n}}; };
  std::vector<std::thread> threads;
  for (int from = 0; from < kThreads; ++from) {
    threads.emplace_back([&, from] {
      // A refusal (the queue is full) is tried again: the order is still the sender's.
      for (int n = 0; n < kEach; ++n)
        while (!send_ws_message_now(live.client, value(from, n))) std::this_thread::yield();
    });
  }
  std::vector<std::future<void>> tasks;
  for (int from = kThreads; from < kThreads + kTasks; ++from) {
    tasks.push_back(zephyn::testing::start_on(
        live.runtime.executor(), [](WsClient c, int from) -> Awaitable<void> {
          for (int n = 0; n < kEach; ++n) {
            nlohmann::json v{{"from", from}, {"n", n}};
            auto ex = co_await boost::asio::this_coro::executor;
            while (!co_await send_ws_message(c, v))
              co_await boost::asio::post(ex, boost::asio::use_awaitable);
          }
        }(live.client, from)));
  }
  for (auto& t : threads) t.join();
  for (auto& t : tasks) t.get();
  constexpr std::size_t kAll = (kThreads + kTasks) * kEach;
  auto sent = [&] {
    std::vector<nlohmann::json> got;
    for (const auto& f : server.connection(0).frames)
      if (f.data != R"({"type":"2"})") got.push_back(nlohmann::json::parse(f.data));
    return got;
  };
  ASSERT_TRUE(
      eventually([&] { return sent().size() >= kAll; },
                 std::chrono::duration_cast<std::chrono::seconds>(zephyn::testing::kPatience)));
  const auto got = sent();
  ASSERT_EQ(got.size(), kAll);
  std::vector<int> next(kThreads + kTasks, 0);
  for (const auto& v : got) {
    const int from = v["from"];
    ASSERT_EQ(v, value(from, next[from])) << "sender " << from;
    ++next[from];
  }
}

// The application's exit: its runtime stops while the connection is live and a burst is being
// read on the lane. The stop waits for no frame and for no peer, nothing of the connection
// runs afterwards, and the socket goes with the runtime's frames.
TEST(WsTasks, RuntimeStoppedWhileABurstIsReadEndsTheConnectionWithIt) {
  FakeWsServer server;
  auto runtime = std::make_unique<Runtime>(2, 1);
  WsClientHolder holder;
  auto host = std::make_shared<RecordingHost>();
  std::size_t events = 0;
  {
    ClientEnv env;
    env.executor = runtime->executor();
    env.lane = runtime->lane();
    env.holder = &holder;
    WsClient client(host, std::move(env));
    WsConfig config;
    config.url = server.url();
    config.clientId = "c1";
    testing::on_lane_of(*runtime, client, [&config](ConnectionCore& c) { c.config = config; });
    *holder.lock().try_write().value() = client;
    ASSERT_TRUE(zephyn::testing::block_on(runtime->executor(), establish_connection(client)).ok());
    ASSERT_TRUE(server.wait_for_upgrades(1));
    for (int i = 0; i < 2000; ++i)
      server.send_text(0, R"({"type":"receiveMessage","data":{"message":{"id":"m)" +
                              std::to_string(i) + R"("}}})");
    ASSERT_TRUE(host->wait_for("ws-receive-message"));
    // The client's tasks hold strands of the runtime: only they keep it from here on.
    *holder.lock().write_blocking() = std::nullopt;
    runtime->stop();
    events = host->events().size();
    // The application keeps its stopped runtime for good: the sending task parked on its own
    // queue and the client hold one another. Letting the queue go ends that hold, so that the
    // runtime's end drops every frame here.
    client->release_channels();
  }
  runtime.reset();
  EXPECT_EQ(host->events().size(), events);
  EXPECT_TRUE(server.wait_for_closed(0));
}

TEST(WsTasks, PeerThatStopsReadingIsRefusedAndTheFramesGoWithTheConnection) {
  FakeWsServer server;
  server.script(FakeWsServer::Behaviour::AcceptThenStall);
  WsTiming timing;
  timing.close_wait = milliseconds(100);
  Live live(server, std::nullopt, timing);
  ASSERT_TRUE(live.connect().ok());
  ASSERT_TRUE(server.wait_for_upgrades(1));
  const std::weak_ptr<FrameBudget> budget = zephyn::testing::block_on(
      live.runtime.executor(), [](WsClient c) -> Awaitable<std::shared_ptr<FrameBudget>> {
        co_return co_await with_core(c, [](ConnectionCore& core) { return core.sender->budget(); });
      }(live.client));
  // 1 MiB frames: the socket takes some, the queue 16 MiB more, and then no more.
  const nlohmann::json value(std::string(std::size_t{1} << 20, 'x'));
  std::optional<std::string> refusal;
  std::size_t taken = 0;
  while (!refusal && taken < 200) {
    auto sent =
        zephyn::testing::block_on(live.runtime.executor(), send_ws_message(live.client, value));
    if (sent)
      ++taken;
    else
      refusal = sent.error().text();
  }
  ASSERT_TRUE(refusal.has_value()) << taken << " frames taken";
  EXPECT_EQ(*refusal,
            "Failed to queue message for sending: outgoing queue full (limit 1000 frames, "
            "16777216 bytes)");
  EXPECT_GE(taken, 15u);
  // Ending the connection frees the queue, although its sending task was held up in a write
  // the peer never takes.
  zephyn::testing::block_on(live.runtime.executor(), disconnect_websocket(live.client));
  EXPECT_TRUE(eventually([&] { return budget.expired(); }));
}

TEST(WsTasks, RefusedAndSilentServersFailTheAttempt) {
  struct Case {
    FakeWsServer::Behaviour behaviour;
    std::string cause;
    AppError::Kind kind;
  };
  const std::vector<Case> cases = {
      {FakeWsServer::Behaviour::Refuse, "declined", AppError::Kind::Network},
      {FakeWsServer::Behaviour::Silent, "timed out after 3000 ms", AppError::Kind::TimedOut}};
  for (const auto& c : cases) {
    FakeWsServer server;
    server.script(c.behaviour);
    Live live(server);
    auto r = live.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("Failed to connect to WebSocket '" + server.url() +
                                             "?clientId=c1&Token=***': "))
        << r.error();
    EXPECT_NE(r.error().text().find(c.cause), std::string::npos) << r.error();
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
  }
}

TEST(WsTasks, TlsRefusesAnUnknownCaAndAnotherHostName) {
  auto trusted = zephyn::testing::make_test_ca();
  auto trusted_file = write_pem(trusted.cert_pem, "ws-trusted");
  const std::vector<std::pair<std::string, std::optional<zephyn::testing::TestCertificate>>> cases =
      {
          {"unknown CA", std::nullopt},  // signed by the server's own CA, not trusted here
          {"other host", zephyn::testing::make_leaf_certificate(trusted, "DNS:other.example")},
      };
  for (const auto& [name, cert] : cases) {
    FakeWsServer server(FakeWsServer::Options{true, cert});
    Live live(server, trusted_file);
    auto r = live.connect();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error();
  }
}

// --- Tasks against a scripted transport -------------------------------------------------------

class ScriptedTransport final : public Transport {
 public:
  Awaitable<Incoming> read() override {
    auto next = co_await incoming.receiver.recv();
    co_return next.value_or(Incoming{});
  }
  Awaitable<AppResult<>> write_text(std::string text) override {
    turns.push_back(1);
    co_return take(std::move(text));
  }
  Awaitable<AppResult<>> write_texts(std::vector<std::string> texts) override {
    turns.push_back(texts.size());
    for (auto& text : texts)
      if (auto r = take(std::move(text)); !r) co_return r;
    co_return AppResult<>();
  }
  AppResult<> take(std::string text) {
    if (on_write) on_write();
    written.push_back(std::move(text));
    if (fail_writes) return fail(AppError::Kind::Network, "broken pipe");
    return AppResult<>();
  }
  bool write_now(std::string& text, std::function<void(AppResult<>)> done) override {
    // Only from the connection's own turns, as the real one.
    if (!now || !now->running_in_this_thread()) return false;
    ++written_now;
    auto r = take(std::move(text));
    // It ends later, as a socket write does, on the connection's strand.
    boost::asio::post(strand ? strand : boost::asio::any_io_executor(*now),
                      [done = std::move(done), r] { done(r); });
    return true;
  }
  Awaitable<AppResult<>> close() override {
    ++closes;
    co_return AppResult<>();
  }
  void abandon() override { ++abandons; }
  void close_within(std::chrono::milliseconds) override { ++abandons; }

  Channel<Incoming> incoming = make_channel<Incoming>();
  std::vector<std::string> written;
  std::vector<std::size_t> turns;  // frames per write call
  std::function<void()> on_write;  // called as each frame is written
  // Set: write_now takes frames, ending them there; else it leaves them to the writer.
  std::optional<boost::asio::io_context::executor_type> now;
  boost::asio::any_io_executor strand;  // where a write taken at once ends; empty: now
  int written_now = 0;
  bool fail_writes = false;
  int closes = 0, abandons = 0;
};

TEST(WsSendTask, FailedWriteClearsConnectedAndEnds) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  t->fail_writes = true;
  d.set_connected(true);
  auto frames = make_frame_queue({});
  auto closes = make_channel<CloseSignal>();
  LogCapture logs;
  Task task = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                  std::move(closes.receiver), frames.budget));
  (void)frames.sender.send("x");
  d.drain();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(d.get(&ConnectionCore::connected));
  EXPECT_EQ(logs.count(logging::Level::Error, " Failed to send message: broken pipe"), 1u);
}

TEST(WsSendTask, StopSetWhileWaitingEndsAfterTheNextFrameAndClosesTheConnection) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  auto frames = make_frame_queue({});
  auto closes = make_channel<CloseSignal>();
  Task task = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                  std::move(closes.receiver), frames.budget));
  d.drain();
  d.set(&ConnectionCore::stop, true);
  d.drain();
  EXPECT_FALSE(task.finished());
  (void)frames.sender.send("last");
  d.drain();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(t->written, std::vector<std::string>{"last"});
  EXPECT_EQ(t->closes, 1);
}

// Frames waiting when the writer comes round go in one turn, at most a turn's worth each, in
// their order; each is counted out of the budget. A frame that comes alone is written alone.
TEST(WsSendTask, WaitingFramesAreWrittenInTurnsInTheirOrder) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  auto frames = make_frame_queue({});
  auto closes = make_channel<CloseSignal>();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kWriteTurnFrames + 10; ++i) {
    expected.push_back(std::to_string(i));
    ASSERT_EQ(frames.sender.send(expected.back()), FramePut::Queued);
  }
  // Bytes end a turn too: this one fills it alone.
  expected.push_back(std::string(kWriteTurnBytes, 'b'));
  ASSERT_EQ(frames.sender.send(expected.back()), FramePut::Queued);
  expected.push_back("after");
  ASSERT_EQ(frames.sender.send(expected.back()), FramePut::Queued);
  Task task = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                  std::move(closes.receiver), frames.budget));
  d.drain();
  EXPECT_EQ(t->written, expected);
  EXPECT_EQ(t->turns, (std::vector<std::size_t>{kWriteTurnFrames, 11, 1}));
  EXPECT_EQ(frames.budget->frames(), 0u);
  EXPECT_EQ(frames.budget->bytes(), 0u);
  ASSERT_EQ(frames.sender.send("alone"), FramePut::Queued);
  d.drain();
  EXPECT_EQ(t->turns.back(), 1u);
  EXPECT_EQ(t->written.back(), "alone");
  closes.sender.send(CloseSignal{});
  d.drain();
  EXPECT_TRUE(task.finished());
}

TEST(WsSendTask, CloseSignalClosesTheConnection) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  auto frames = make_frame_queue({});
  auto closes = make_channel<CloseSignal>();
  LogCapture logs;
  Task task = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                  std::move(closes.receiver), frames.budget));
  closes.sender.send(CloseSignal{});
  d.drain();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(t->closes, 1);
  EXPECT_TRUE(logs.contains("Received close signal, actively closing WebSocket connection"));
  EXPECT_TRUE(logs.contains("WebSocket connection actively closed"));
}

// The connection's reader and writer take turns on one strand: a chat message's
// acknowledgement is written before the message's events are handed over, not after them.
TEST(WsTasks, TheAcknowledgementIsWrittenBeforeTheMessagesEvents) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  auto frames = make_frame_queue({});
  auto closes = make_channel<CloseSignal>();
  d.set_sender(frames.sender);
  d.set_state(ConnectionState::Connected);
  *d.holder.lock().try_write().value() = d.client;
  std::vector<std::size_t> events_when_written;
  t->on_write = [&] { events_when_written.push_back(d.host->events().size()); };
  Task send = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                  std::move(closes.receiver), frames.budget));
  Task receive = spawn(d.client->lane, run_receive_task(d.client, 0, t));
  for (const char* id : {"m1", "m2"}) {
    t->incoming.sender.send(Incoming{
        Incoming::Kind::Text,
        std::string(R"({"type":"receiveMessage","data":{"message":{"id":")") + id + R"("}}})"});
  }
  d.drain();
  ASSERT_EQ(t->written.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(t->written[1])["data"]["msgId"], "m2");
  // Each message brings two events (ws-receive-message, then websocket-event).
  EXPECT_EQ(events_when_written, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(d.host->events().size(), 4u);
  t->incoming.sender.send(Incoming{Incoming::Kind::Close, {}});
  closes.sender.send(CloseSignal{});
  *d.holder.lock().try_write().value() = std::nullopt;
  d.drain();
  EXPECT_TRUE(send.finished());
  EXPECT_TRUE(receive.finished());
}

// With nothing queued or being written, the reader writes a chat message's acknowledgement
// itself, before the message's records and events; behind frames queued before it, it keeps
// its place in the queue. A write of the reader that fails ends the connection as the
// writer's would.
TEST(WsTasks, TheReadersAcknowledgementLeavesAtOnceUnlessFramesAreAheadOfIt) {
  struct Case {
    std::string name;
    std::vector<std::string> ahead;  // queued before the message is read
    bool fail;
    int written_now;
    std::vector<std::string> written;  // "ACK" for the acknowledgement
    std::vector<std::size_t> events_then, lines_then;
  };
  const std::vector<Case> cases = {
      {"alone", {}, false, 1, {"ACK"}, {0}, {0}},
      {"behind two frames", {"a", "b"}, false, 0, {"a", "b", "ACK"}, {0, 0, 0}, {}},
      {"alone, failing", {}, true, 1, {"ACK"}, {0}, {0}},
  };
  constexpr std::int64_t kNow = 1'700'000'000'000;
  const std::string ack = R"({"data":{"msgId":"m1","timestamp":1700000000000},"type":"15"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClient d;
    d.clock.set_millis(kNow);
    LogCapture logs;
    auto t = std::make_shared<ScriptedTransport>();
    t->now = d.ioc.get_executor();
    t->strand = d.client->lane;
    t->fail_writes = c.fail;
    auto frames = make_frame_queue({});
    auto closes = make_channel<CloseSignal>();
    frames.sender.set_shortcut(direct_writes(d.client, 0, t, frames.budget));
    d.set_sender(frames.sender);
    d.set_state(ConnectionState::Connected);
    *d.holder.lock().try_write().value() = d.client;
    d.set_connected(true);
    std::vector<std::size_t> events_then, lines_then;
    t->on_write = [&] {
      events_then.push_back(d.host->events().size());
      if (t->written_now) lines_then.push_back(logs.lines().size());
    };
    Task send = spawn(d.client->lane, run_send_task(d.client, 0, t, std::move(frames.receiver),
                                                    std::move(closes.receiver), frames.budget));
    Task receive = spawn(d.client->lane, run_receive_task(d.client, 0, t));
    d.drain();
    logs.clear();
    t->incoming.sender.send(Incoming{
        Incoming::Kind::Text, R"({"type":"receiveMessage","data":{"message":{"id":"m1"}}})"});
    for (const auto& text : c.ahead) ASSERT_EQ(frames.sender.send(text), FramePut::Queued);
    d.drain();
    std::vector<std::string> expected = c.written;
    std::replace(expected.begin(), expected.end(), std::string("ACK"), ack);
    EXPECT_EQ(t->written, expected);
    EXPECT_EQ(t->written_now, c.written_now);
    EXPECT_EQ(events_then, c.events_then);
    EXPECT_EQ(lines_then, c.lines_then);
    EXPECT_EQ(d.host->events().size(), 2u);
    EXPECT_EQ(frames.budget->frames(), 0u);
    EXPECT_EQ(logs.count(logging::Level::Error, " Failed to send message: broken pipe"),
              c.fail ? 1u : 0u);
    EXPECT_EQ(d.get(&ConnectionCore::connected), !c.fail);
    EXPECT_EQ(t->abandons, c.fail ? 1 : 0);
    t->incoming.sender.send(Incoming{Incoming::Kind::Close, {}});
    closes.sender.send(CloseSignal{});
    *d.holder.lock().try_write().value() = std::nullopt;
    d.drain();
    EXPECT_TRUE(send.finished());
    EXPECT_TRUE(receive.finished());
  }
}

TEST(WsTasksOfOlderConnection, LeaveTheCurrentConnectionAlone) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  d.set(&ConnectionCore::generation, 2);
  d.set_connected(true);
  d.set(&ConnectionCore::heartbeat_active, true);
  auto current = testing::install_frames(d);
  Task receive = spawn(d.client->lane, run_receive_task(d.client, 1, t));
  Task send;  // already finished
  Task supervisor = spawn(d.client->lane, supervise_connection_tasks(d.client, 1, send, receive));
  t->incoming.sender.send(Incoming{Incoming::Kind::Text, R"({"type":"3","timestamp":1})"});
  t->incoming.sender.send(Incoming{Incoming::Kind::Close, {}});
  d.drain();
  EXPECT_TRUE(receive.finished());
  EXPECT_TRUE(supervisor.finished());
  EXPECT_TRUE(d.get(&ConnectionCore::connected));
  EXPECT_TRUE(d.get(&ConnectionCore::heartbeat_active));
  EXPECT_EQ(d.get(&ConnectionCore::last_pong_time), 0);
  EXPECT_TRUE(d.lane([](ConnectionCore& c) {
    return c.sender && c.sender->send("still installed") == FramePut::Queued;
  }));
}

TEST(WsSupervisor, StopIsSeenWithinAPeriod) {
  DrivenClient d;
  auto t = std::make_shared<ScriptedTransport>();
  Task receive = spawn(d.client->lane, run_receive_task(d.client, 0, t));
  Task send = spawn(d.ioc.get_executor(), [](Clock* c) -> Awaitable<void> {
    co_await sleep_for(*c, std::chrono::hours(1));
  }(&d.clock));
  d.set(&ConnectionCore::heartbeat_active, true);
  LogCapture logs;
  Task supervisor = spawn(d.client->lane, supervise_connection_tasks(d.client, 0, send, receive));
  d.drain();
  d.set(&ConnectionCore::stop, true);
  d.advance(milliseconds(100));
  EXPECT_TRUE(supervisor.finished());
  EXPECT_EQ(logs.count(logging::Level::Info, "Received stop signal"), 1u);
  EXPECT_FALSE(d.get(&ConnectionCore::heartbeat_active));
  send.abort();
  t->incoming.sender.reset();
  d.advance(std::chrono::hours(2));
}

// Whether at least n coroutines went to sleep on the clock (on the client's runtime threads)
// before the deadline: a test advances the clock only once the code it drives waits on it.
bool wait_for_sleepers(const ManualClock& clock, std::size_t n,
                       std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (clock.sleepers() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  return clock.sleepers() >= n;
}

// A connection loop whose waits (back-off, watch, heartbeat) run on a driven clock while its
// attempts go to a fake server over real sockets.
struct ClockedLoop {
  explicit ClockedLoop(FakeWsServer& server, std::uint32_t max_attempts = 0,
                       milliseconds handshake_timeout = milliseconds(15000))
      : host(std::make_shared<RecordingHost>()), client(host, [&] {
          ClientEnv env;
          env.clock = &clock;
          env.executor = runtime.executor();
          env.holder = &holder;
          env.timing.handshake_timeout = handshake_timeout;
          return env;
        }()) {
    config.url = server.url();
    config.clientId = "c";
    config.heartbeatInterval = 3'600'000;
    config.maxReconnectAttempts = max_attempts;
    testing::on_lane_of(runtime, client, [this](ConnectionCore& c) { c.config = config; });
  }
  template <class M>
  M get(M ConnectionCore::*member) {
    return testing::on_lane_of(runtime, client, [member](ConnectionCore& c) { return c.*member; });
  }
  // Stops the client and wakes every task still asleep on the clock, so none outlives it.
  ~ClockedLoop() {
    zephyn::testing::block_on(runtime.executor(), disconnect_websocket(client));
    for (int i = 0; i < 3; ++i) clock.advance(std::chrono::hours(24));
    runtime.stop();
  }
  ManualClock clock;
  Runtime runtime{2, 1};
  WsClientHolder holder;
  std::shared_ptr<RecordingHost> host;
  WsClient client;
  WsConfig config;
};

TEST(WsLiveLoop, ThreeHeartbeatTimeOutsReconnectAndTheNextConnectionLivesOn) {
  FakeWsServer server;
  // The first heartbeat is answered, the next five are not; the new connection's all are.
  auto count = std::make_shared<std::atomic<int>>(0);
  server.on_text([count](const std::string& text) {
    const int n = ++*count;
    if (n == 1 || n >= 7) return FakeWsServer::heartbeat_responder()(text);
    return std::vector<std::string>{};
  });
  LogCapture logs;
  ClockedLoop l(server);
  l.config.heartbeatInterval = 1000;
  l.config.heartbeatTimeout = 2500;
  constexpr std::string_view kPong = "Received heartbeat response";
  constexpr std::string_view kTimeOut = "Heartbeat timeout (foreground mode";
  // Asleep on the clock between ticks: the loop's watch, the supervisor and the heartbeat.
  constexpr std::size_t kAsleep = 3;
  Task loop = spawn(l.runtime.executor(), connect_websocket(l.client, l.config));
  ASSERT_TRUE(server.wait_for_frames(0, 1));
  ASSERT_TRUE(logs.wait_for_count(kPong, 1));
  ASSERT_TRUE(wait_for_sleepers(l.clock, kAsleep));
  // Pong ages 1000 and 2000 ms are within the time-out; 3000, 4000 and 5000 ms are not.
  for (std::size_t beat = 2; beat <= 6; ++beat) {
    l.clock.advance(milliseconds(1000));
    ASSERT_TRUE(server.wait_for_frames(0, beat));
    const std::size_t timeouts = beat <= 3 ? 0 : beat - 3;
    ASSERT_TRUE(timeouts == 0 || logs.wait_for_count(kTimeOut, timeouts)) << beat;
    // After the third time-out the heartbeat task has ended.
    ASSERT_TRUE(wait_for_sleepers(l.clock, beat < 6 ? kAsleep : kAsleep - 1)) << beat;
    EXPECT_EQ(logs.count(logging::Level::Warn, kTimeOut), timeouts) << beat;
  }
  ASSERT_TRUE(logs.wait_for("Consecutive heartbeat timeouts, triggering reconnection"));
  // The loop's next watch tick (or the one woken with the last heartbeat) replaces it. The
  // watch can still be between two looks when the heartbeat gives up (another task's short
  // sleep then stands in for it among the sleepers counted above), so the clock moves a watch
  // period at a time until the new upgrade has come.
  bool upgraded = false;
  for (int step = 0; step < 20 && !upgraded; ++step) {
    l.clock.advance(l.client->timing.watch_period);
    upgraded = server.wait_for_upgrades(2, milliseconds(250));
  }
  ASSERT_TRUE(upgraded || server.wait_for_upgrades(2));
  ASSERT_TRUE(server.wait_for_closed(0)) << "the dead connection's socket is closed";
  // Fresh heartbeat data: the new connection is not held to the old one's time-outs, however
  // long ago the old pong was.
  ASSERT_TRUE(server.wait_for_frames(1, 1));
  ASSERT_TRUE(logs.wait_for_count(kPong, 2));
  ASSERT_TRUE(wait_for_sleepers(l.clock, kAsleep));
  for (std::size_t beat = 2; beat <= 6; ++beat) {
    l.clock.advance(milliseconds(1000));
    ASSERT_TRUE(server.wait_for_frames(1, beat));
    ASSERT_TRUE(logs.wait_for_count(kPong, beat + 1)) << beat;
    ASSERT_TRUE(wait_for_sleepers(l.clock, kAsleep)) << beat;
  }
  EXPECT_EQ(logs.count(logging::Level::Warn, kTimeOut), 3u);
  EXPECT_EQ(
      logs.count(logging::Level::Error, "Consecutive heartbeat timeouts, triggering reconnection"),
      1u);
  EXPECT_FALSE(server.connection(1).closed.has_value());
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_TRUE(l.get(&ConnectionCore::connected));
  zephyn::testing::block_on(l.runtime.executor(), disconnect_websocket(l.client));
  l.clock.advance(l.client->timing.watch_period);
  zephyn::testing::block_on(l.runtime.executor(), loop.join());
}

TEST(WsLiveLoop, RefusedUpgradesAreRetriedAfterTheBackOffDelays) {
  FakeWsServer server;
  for (int i = 0; i < 3; ++i) server.script(FakeWsServer::Behaviour::Refuse);
  LogCapture logs;
  ClockedLoop l(server, 3);
  auto done = zephyn::testing::start_on(l.runtime.executor(), run_connection_loop(l.client));
  struct Step {
    milliseconds delay;
    std::size_t attempts;  // made before this wait
  };
  for (const Step& step : {Step{milliseconds(1000), 1}, Step{milliseconds(2000), 2}}) {
    ASSERT_TRUE(server.wait_for_connections(step.attempts));
    ASSERT_TRUE(wait_for_sleepers(l.clock, 1));
    l.clock.advance(step.delay - milliseconds(1));
    EXPECT_EQ(l.clock.sleepers(), 1u) << "1 ms early is not due";
    EXPECT_EQ(server.connection_count(), step.attempts);
    l.clock.advance(milliseconds(1));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get().error().text(), kGaveUpText);
  EXPECT_EQ(server.connection_count(), 3u);
  for (const auto& c : server.connections()) EXPECT_FALSE(c.upgraded);
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in 1000ms..."), 1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in 2000ms..."), 1u);
}

TEST(WsLiveLoop, LostConnectionIsReplacedAtTheNextWatchTickWithoutBackOff) {
  FakeWsServer server;
  LogCapture logs;
  ClockedLoop l(server);
  Task loop = spawn(l.runtime.executor(), connect_websocket(l.client, l.config));
  ASSERT_TRUE(logs.wait_for("WebSocket connection established"));
  // Asleep on the clock: the loop's watch, the supervisor and the heartbeat.
  ASSERT_TRUE(wait_for_sleepers(l.clock, 3));
  // Long enough to count as a success: a connection ended sooner is backed off.
  l.clock.advance(l.client->timing.short_connection);
  ASSERT_TRUE(wait_for_sleepers(l.clock, 3));
  server.send_close(0);
  ASSERT_TRUE(logs.wait_for("Message receiving task ended"));
  EXPECT_EQ(server.connection_count(), 1u);
  l.clock.advance(l.client->timing.watch_period);
  ASSERT_TRUE(server.wait_for_upgrades(2));
  ASSERT_TRUE(l.host->wait_for(state_event("CONNECTED", true)));
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in"), 0u);
  EXPECT_TRUE(server.wait_for_closed(0));
  zephyn::testing::block_on(l.runtime.executor(), disconnect_websocket(l.client));
  l.clock.advance(l.client->timing.watch_period);
  zephyn::testing::block_on(l.runtime.executor(), loop.join());
}

TEST(WsLiveLoop, SilentServerFailsTheAttemptAtTheHandshakeTimeOut) {
  FakeWsServer server;
  server.script(FakeWsServer::Behaviour::Silent);
  LogCapture logs;
  const milliseconds timeout(300);
  ClockedLoop l(server, 0, timeout);
  const auto start = std::chrono::steady_clock::now();
  Task loop = spawn(l.runtime.executor(), connect_websocket(l.client, l.config));
  // The failed attempt waits for its back-off on the clock; the time-out is real time.
  ASSERT_TRUE(wait_for_sleepers(l.clock, 1, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  EXPECT_EQ(logs.count(logging::Level::Error, "timed out after 300 ms"), 1u);
  EXPECT_FALSE(server.connection(0).upgraded);
  ASSERT_TRUE(server.wait_for_closed(0)) << "the timed-out socket is closed";
  // The next attempt meets a server that answers: only a loaded machine could make it late,
  // so its handshake gets the usual patience. The loop reads it after the clock wakes it.
  l.client->timing.handshake_timeout = milliseconds(15000);
  l.clock.advance(milliseconds(1000));
  ASSERT_TRUE(server.wait_for_upgrades(1));
  EXPECT_EQ(server.connection_count(), 2u);
  ASSERT_TRUE(l.host->wait_for(state_event("CONNECTED", false)));
  zephyn::testing::block_on(l.runtime.executor(), disconnect_websocket(l.client));
  l.clock.advance(l.client->timing.watch_period);
  zephyn::testing::block_on(l.runtime.executor(), loop.join());
}

}  // namespace
}  // namespace zephyn::websocket
