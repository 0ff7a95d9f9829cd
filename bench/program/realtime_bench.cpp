// The real-time connection end to end through zephyn-headless (Release), against a loopback
// WebSocket peer, each figure beside a baseline measured in the same run:
// - 1 KB "receiveMessage" frames from the peer to "ws-receive-message" lines on the program's
//   standard output (log file on, log levels as configured), in bursts of 10,000; beside
//   nlohmann's parse and dump of the same frames;
// - a no-op command (is_app_state_ready) every 2 ms during a burst of 100,000 such frames, from
//   its request's write to its reply (p50, p99, max); beside the same no-op at rest, before
//   the burst, in the same run;
// - the acknowledgement of one such frame as the peer sees it (p50, p99); beside a bare Beast
//   client that answers each frame it reads;
// - ws_send_message of 1 KB values written to the program's standard input in five bursts of
//   10,000: frames at the peer per second, each burst's rate (counters burst<n>), the rate
//   of the replies and the sends the bounded queue refused; beside a bare Beast client writing
//   the same frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_driver.h"
#include "support/ws_peer.h"

namespace {

using nlohmann::json;
using zephyn::bench::BareWsClient;
using zephyn::bench::HeadlessDriver;
using zephyn::bench::WsPeer;
using Clock = std::chrono::steady_clock;

// Frames per burst; ZEPHYN_BENCH_BURST sets fewer for a run under a profiler.
const std::size_t kBurst = [] {
  const char* n = std::getenv("ZEPHYN_BENCH_BURST");
  return n && *n ? std::stoul(n) : std::size_t{10'000};
}();

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A chat message of about 1 KB as the backend pushes it.
std::string chat_frame(std::size_t i) {
  return json{{"type", "receiveMessage"},
              {"data",
               {{"message",
                 {{"id", std::to_string(i)},
                  {"roomId", "r1"},
                  {"body", {{"content", std::string(900, 'x')}}}}},
                {"fromUser", {{"uid", "u2"}}}}}}
      .dump();
}

std::vector<std::string> chat_frames(std::size_t first, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(chat_frame(first + i));
  return out;
}

// What the backend would see as the acknowledgement of a message.
const std::string kAck = R"({"data":{"msgId":"1","timestamp":1700000000000},"type":"15"})";

void report_percentiles(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The program connected to a peer of its own: signed in (tokens handed over), a "home" window,
// the connection up and one frame acknowledged.
struct Connected {
  WsPeer peer;
  HeadlessDriver program;

  Connected()
      : program({ZEPHYN_HEADLESS_PROGRAM,
                 "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: http://127.0.0.1:9\n"
                 "  ws_url: " +
                     peer.url() + "\n",
                 {}}) {
    program.write(
        R"({"control":"create_window","options":{"label":"home","url":"/home","visible":false}})"
        "\n");
    program.call("update_token",
                 R"({"req":{"uid":"bench","token":"T-bench","refreshToken":"R-bench"}})");
    program.call("ws_init_connection", R"({"params":{"clientId":"bench"}})");
    if (!peer.wait_upgraded(1)) throw std::runtime_error("the program never connected");
    // The first frame shows the whole path works: its acknowledgement comes back.
    peer.send({chat_frame(0)});
    if (!peer.wait_received(1)) throw std::runtime_error("no acknowledgement");
  }
};

// --- Incoming frames --------------------------------------------------------------------

void BM_ReceiveThroughProgram(benchmark::State& state) {
  Connected c;
  auto events = c.program.count_lines("\"event\":\"ws-receive-message\"");
  std::uint64_t done = 0, acked = c.peer.received();
  std::size_t next = 1;
  for (auto _ : state) {
    auto frames = chat_frames(next, kBurst);
    next += kBurst;
    const auto start = Clock::now();
    c.peer.send(std::move(frames));
    if (!c.program.wait_count(*events, done += kBurst))
      return state.SkipWithError("the events did not all come");
    state.SetIterationTime(seconds(Clock::now() - start));
    // Every acknowledgement in before the next burst.
    if (!c.peer.wait_received(acked += kBurst)) return state.SkipWithError("acks missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(BM_ReceiveThroughProgram)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveBaselineParseDump(benchmark::State& state) {
  const auto frames = chat_frames(1, 64);
  std::size_t n = 0;
  for (auto _ : state) {
    auto value = json::parse(frames[n++ % frames.size()]);
    benchmark::DoNotOptimize(value.dump());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReceiveBaselineParseDump);

// --- A no-op during a burst -------------------------------------------------------------------

void no_op_percentiles(benchmark::State& state, std::vector<double> us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[name + "_p50_ms"] = us[us.size() / 2] / 1000;
  state.counters[name + "_p99_ms"] = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
  state.counters[name + "_max_ms"] = us.back() / 1000;
}

void BM_NoOpDuringReceiveBurst(benchmark::State& state) {
  const std::size_t burst = kBurst * 10;
  Connected c;
  auto events = c.program.count_lines("\"event\":\"ws-receive-message\"");
  auto no_op = [&] {
    std::uint64_t id = 0;
    const std::string line = c.program.request("is_app_state_ready", "{}", "home", id);
    c.program.expect(id);
    const auto start = Clock::now();
    c.program.write(line);
    return micros(c.program.wait_reply(id).last_byte - start);
  };
  std::uint64_t done = 0, acked = c.peer.received();
  std::size_t next = 1;
  for (auto _ : state) {
    std::vector<double> rest, during;
    for (int i = 0; i < 200; ++i) {
      rest.push_back(no_op());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto frames = chat_frames(next, burst);
    next += burst;
    const auto start = Clock::now();
    c.peer.send(std::move(frames));
    while (events->value() < done + burst && Clock::now() - start < std::chrono::seconds(120)) {
      during.push_back(no_op());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!c.program.wait_count(*events, done += burst))
      return state.SkipWithError("the events did not all come");
    state.SetIterationTime(seconds(Clock::now() - start));
    if (!c.peer.wait_received(acked += burst)) return state.SkipWithError("acks missing");
    state.counters["burst_no_ops"] = static_cast<double>(during.size());
    no_op_percentiles(state, std::move(rest), "rest");
    no_op_percentiles(state, std::move(during), "burst");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(BM_NoOpDuringReceiveBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Acknowledgement latency -----------------------------------------------------------------

void BM_AckThroughProgram(benchmark::State& state) {
  Connected c;
  std::uint64_t acked = c.peer.received();
  std::size_t next = 1;
  std::vector<double> us;
  for (auto _ : state) {
    auto frame = chat_frame(next++);
    const auto start = Clock::now();
    c.peer.send({std::move(frame)});
    if (!c.peer.wait_received(++acked)) return state.SkipWithError("no acknowledgement");
    us.push_back(micros(c.peer.last_received_at() - start));
  }
  report_percentiles(state, std::move(us));
}
BENCHMARK(BM_AckThroughProgram)->Iterations(2000)->UseRealTime();

void BM_AckBareClient(benchmark::State& state) {
  WsPeer peer;
  BareWsClient bare(peer.port());
  if (!peer.wait_upgraded(1)) return state.SkipWithError("no connection");
  bare.answer_each(kAck);
  std::uint64_t acked = 0;
  std::size_t next = 1;
  std::vector<double> us;
  for (auto _ : state) {
    auto frame = chat_frame(next++);
    const auto start = Clock::now();
    peer.send({std::move(frame)});
    if (!peer.wait_received(++acked)) return state.SkipWithError("no answer");
    us.push_back(micros(peer.last_received_at() - start));
  }
  report_percentiles(state, std::move(us));
}
BENCHMARK(BM_AckBareClient)->Iterations(2000)->UseRealTime();

// --- Outgoing frames -----------------------------------------------------------------------

// The value every send carries, as the page hands it over.
const std::string& send_value() {
  static const std::string v = chat_frame(7);
  return v;
}

void BM_SendThroughProgram(benchmark::State& state) {
  Connected c;
  auto replies = c.program.count_replies();
  // Sends the bounded queue refused (back-pressure): their frames never reach the peer. Only
  // the reply counts: the error record says it again.
  auto refused = c.program.count_lines(
      "{\"error\":\"发送失败: Failed to queue message for sending: outgoing queue full");
  std::uint64_t at_peer = c.peer.received(), replied = replies->value();
  std::uint64_t refused_before = refused->value(), delivered = 0;
  const std::string args = R"({"params":{"data":)" + send_value() + "}}";
  int burst = 0;
  for (auto _ : state) {
    std::string lines;
    lines.reserve(kBurst * (args.size() + 80));
    for (std::size_t i = 0; i < kBurst; ++i) {
      std::uint64_t id = 0;
      lines += c.program.request("ws_send_message", args, "home", id);
    }
    const auto start = Clock::now();
    c.program.write(lines);
    if (!c.program.wait_count(*replies, replied += kBurst))
      return state.SkipWithError("replies missing");
    const auto replies_done = Clock::now();
    const std::uint64_t refused_now = refused->value() - refused_before;
    refused_before += refused_now;
    const std::uint64_t sent = kBurst - refused_now;
    if (!c.peer.wait_received(at_peer += sent)) return state.SkipWithError("frames missing");
    const auto frames_done = c.peer.last_received_at();
    state.SetIterationTime(seconds(frames_done - start));
    ++burst;
    delivered += sent;
    const std::string name = "burst" + std::to_string(burst);
    state.counters[name + "_msg_per_s"] = sent / seconds(frames_done - start);
    state.counters[name + "_replies_per_s"] = kBurst / seconds(replies_done - start);
    state.counters[name + "_refused"] = static_cast<double>(refused_now);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(BM_SendThroughProgram)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SendBareClient(benchmark::State& state) {
  WsPeer peer;
  BareWsClient bare(peer.port());
  if (!peer.wait_upgraded(1)) return state.SkipWithError("no connection");
  const std::string frame = json::parse(send_value()).dump();
  std::uint64_t at_peer = 0;
  int burst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bare.write_frames(frame, kBurst);
    if (!peer.wait_received(at_peer += kBurst)) return state.SkipWithError("frames missing");
    const auto done = peer.last_received_at();
    state.SetIterationTime(seconds(done - start));
    ++burst;
    state.counters["burst" + std::to_string(burst) + "_msg_per_s"] = kBurst / seconds(done - start);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(burst * kBurst));
}
BENCHMARK(BM_SendBareClient)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
