// send_msg's reply latency beside save_msg's in the same run: 200 records saved with save_msg
// into one fresh database, then the same 200 sent with send_msg into another, one after the
// other, while the fake backend answers each delivery only after 1 s. Counters: p50 and p99 of
// both, their p50 ratio, the slowest send reply, and how many send replies came before their
// own delivery's answer (all of them when queued deliveries never hold a reply back).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "command/message_send.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "session/credentials.h"
#include "support/async_test.h"
#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const bool kQuiet = (logging::set_console_enabled(false), true);
constexpr int kSends = 200;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-send-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

AppData app_data(const fs::path& dir, const std::string& uid, const std::string& base_url) {
  auto conn = configuration::connect_database(dir, uid);
  if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
  AppData data;
  data.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*conn));
  data.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{uid});
  data.request_client = std::make_shared<AsyncMutex<im_request_client::ImRequestClient>>(
      im_request_client::make_im_request_client(base_url, "Basic eDp5"));
  // The signed-in pair is the credentials'; the request client reads its token from them.
  data.credentials = std::make_shared<session::Credentials>();
  data.credentials->install(uid, "tok", "ref");
  data.request_client->lock_blocking()->tokens = data.credentials;
  data.message_save_lock = std::make_shared<AsyncMutex<std::monostate>>();
  data.ai_streams = std::make_shared<AsyncMutex<std::map<std::string, Task>>>();
  return data;
}

json body_of(int i) {
  return json{{"content", "message " + std::to_string(i)}, {"thumbnailPath", "t.png"}};
}

// Channel messages counted, with the time each send's delivery was answered (by channel id).
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::map<std::uint64_t, Clock::time_point> answered;
};

shell::Channel channel(std::shared_ptr<Inbox> inbox, std::uint64_t id) {
  return shell::Channel(id, [inbox](std::uint64_t channel_id, const json&) {
    std::lock_guard lock(inbox->mu);
    inbox->answered.emplace(channel_id, Clock::now());
    ++inbox->received;
    inbox->cv.notify_all();
    return true;
  });
}

double percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * p))];
}

double elapsed_ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void BM_SendMsgReplyBesideSaveMsg(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    testing::FakeBackend backend;
    testing::ScriptedReply slow = testing::ScriptedReply::envelope(
        200, json{{"fromUser", {{"uid", "me"}}}, {"message", {{"id", "backend"}}}});
    slow.delay = std::chrono::seconds(1);
    backend.on("POST", "/im/chat/msg", slow);
    Runtime runtime;
    auto ex = runtime.executor();

    // save_msg: the same records into a database of their own.
    AppData saving = app_data(dir.path / "save", "me", backend.base_url());
    std::vector<double> save_ms;
    for (int i = 0; i < kSends; ++i) {
      model::MessageResp record;
      record.from_user.uid = "me";
      record.message.id = "m" + std::to_string(i);
      record.message.room_id = "r1";
      record.message.body = body_of(i);
      record.message.send_time = 1'700'000'000'000 + i;
      const auto start = Clock::now();
      auto reply = testing::block_on(ex, command::run_save_msg(saving, std::move(record)));
      save_ms.push_back(elapsed_ms(start));
      if (!reply) std::abort();
    }

    AppData sending = app_data(dir.path / "send", "me", backend.base_url());
    auto inbox = std::make_shared<Inbox>();
    std::vector<double> send_ms;
    std::vector<Clock::time_point> replied;
    for (int i = 0; i < kSends; ++i) {
      model::ChatMessageReq request;
      request.id = "m" + std::to_string(i);
      request.room_id = "r1";
      request.body = body_of(i);
      const auto start = Clock::now();
      // One channel id per message, so that each answer is matched to its own reply.
      auto reply = testing::block_on(
          ex,
          command::run_send_msg(sending, std::move(request), channel(inbox, i), channel(inbox, i)));
      send_ms.push_back(elapsed_ms(start));
      replied.push_back(Clock::now());
      if (!reply) std::abort();
    }

    // The first answer ends the first delivery; the rest wait behind it for the client, so
    // the backend is stopped to let them fail fast instead of a second each.
    {
      std::unique_lock lock(inbox->mu);
      inbox->cv.wait(lock, [&] { return inbox->received >= 1; });
    }
    backend.stop();
    {
      std::unique_lock lock(inbox->mu);
      inbox->cv.wait(lock, [&] { return inbox->received >= kSends; });
    }
    int before_own_answer = 0;
    for (int i = 0; i < kSends; ++i) {
      before_own_answer += replied[i] < inbox->answered.at(i);
    }

    const double save_p50 = percentile(save_ms, 0.5);
    const double send_p50 = percentile(send_ms, 0.5);
    state.counters["save_msg_p50_ms"] = save_p50;
    state.counters["save_msg_p99_ms"] = percentile(save_ms, 0.99);
    state.counters["send_msg_p50_ms"] = send_p50;
    state.counters["send_msg_p99_ms"] = percentile(send_ms, 0.99);
    state.counters["send_over_save_p50"] = send_p50 / save_p50;
    state.counters["replies_before_own_answer"] = before_own_answer;
    state.counters["send_msg_max_ms"] = *std::max_element(send_ms.begin(), send_ms.end());
  }
}
BENCHMARK(BM_SendMsgReplyBesideSaveMsg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
