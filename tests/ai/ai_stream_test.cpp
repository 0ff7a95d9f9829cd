// Streamed AI answers against a scripted backend on loopback: what is sent, the events on
// the page's channel, failures before and during streaming, cancellation and clean-up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "command/ai_command.h"
#include "im_request_client/im_request_client.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

namespace asio = boost::asio;
namespace irc = im_request_client;
using namespace std::chrono_literals;
using logging::Level;
using testing::FakeBackend;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr const char* kPath = "/ai/chat/message/send-stream";

std::string chunk(const std::string& data, const std::string& id = "r1") {
  return json::encode(model::AiStreamEvent{"chunk", data, std::nullopt, id});
}
std::string done(const std::string& data, const std::string& id = "r1") {
  return json::encode(model::AiStreamEvent{"done", data, std::nullopt, id});
}
std::string error(const std::string& text, const std::string& id = "r1") {
  return json::encode(model::AiStreamEvent{"error", std::nullopt, text, id});
}

// The page's channel: every posted event in its written form.
class Events {
 public:
  AiEventPost post() {
    return [this](const model::AiStreamEvent& e) {
      std::lock_guard lk(mu_);
      items_.push_back(json::encode(e));
      cv_.notify_all();
      return true;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return items_.size() >= n; });
  }
  // Waits for the "done" event of the stream.
  bool wait_done() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      return !items_.empty() && items_.back().starts_with("{\"eventType\":\"done\"");
    });
  }
  std::vector<std::string> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

ScriptedReply sse(std::vector<std::pair<std::chrono::milliseconds, std::string>> parts,
                  bool stall = false) {
  ScriptedReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(parts);
  r.stall_after_chunks = stall;
  return r;
}

class AiStreamTest : public ::testing::Test {
 protected:
  AiStreamTest() {
    irc::HttpClientOptions options;
    options.connect_timeout = 2000ms;
    options.stall_timeout = 20000ms;
    auto client =
        irc::make_im_request_client(backend.base_url(), "Basic Y2xpZW50OnNlY3JldA==", options);
    data = testing::AppDataBuilder()
               .tokens("", "tok-1", std::nullopt)
               .client(std::move(client))
               .build();
  }
  ~AiStreamTest() override {
    // Nothing may outlive the test: a stream left running would post into freed memory.
    {
      auto streams = data.ai_streams->lock_blocking();
      for (auto& [id, task] : *streams) task.abort();
    }
    EXPECT_TRUE(irc::ResponseStream::wait_until_idle(10s));
    runtime.stop();
  }

  template <class T>
  T run(Awaitable<T> a) {
    return testing::block_on(runtime.executor(), std::move(a));
  }

  AppResult<> start(const std::string& id, Events& events,
                    model::AiMessageRequest body = {"c1", "hi", true, std::nullopt}) {
    return run(send_ai_stream(data, runtime.executor(), std::move(body), id, events.post()));
  }

  std::optional<Task> stream_task(const std::string& id) {
    auto streams = data.ai_streams->lock_blocking();
    auto it = streams->find(id);
    if (it == streams->end()) return std::nullopt;
    return it->second;
  }

  Runtime runtime{2, 2};
  FakeBackend backend;
  AppData data;
};

TEST_F(AiStreamTest, SendsTheQuestionAndPostsChunksThenTheWholeAnswer) {
  LogCapture logs;
  backend.on(
      "POST", kPath,
      sse({{0ms, "data: 你\n\n"}, {5ms, "data:好\ndata:  !\n\n"}, {5ms, "event: end\nid: 3\n\n"}}));
  Events events;
  auto r = start("r1", events);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(events.wait_done());
  EXPECT_EQ(events.items(),
            (std::vector<std::string>{chunk("你"), chunk("好"), chunk(" !"), done("你好 !")}));
  EXPECT_EQ(events.items()[0],
            R"({"eventType":"chunk","data":"你","error":null,"requestId":"r1"})");

  auto sent = backend.requests_to(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            R"({"conversationId":"c1","content":"hi","useContext":true,"reasoningEnabled":null})");
  EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("token"), "tok-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Basic Y2xpZW50OnNlY3JldA==");

  ASSERT_TRUE(stream_task("r1"));
  run(stream_task("r1")->join());
  EXPECT_EQ(
      logs.count(
          Level::Info,
          R"(开始发送 AI 流式消息请求, body: AiMessageRequest { conversation_id: "c1", content: "hi", use_context: Some(true), reasoning_enabled: None })"),
      1u);
  EXPECT_EQ(logs.count(Level::Info, "SSE 连接已建立，开始监听流式数据..."), 1u);
  EXPECT_EQ(logs.count(Level::Info, "收到 SSE 数据 (无空格): 好"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "SSE 流正常结束，总内容长度: 8"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "SSE 流处理完成"), 1u);
}

// Stream shapes, each over several network chunks with pauses between them.
TEST_F(AiStreamTest, StreamShapes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> parts;
    std::vector<std::string> chunks;
  };
  const std::string ni = "你";
  const std::vector<Case> cases = {
      {"character split across chunks",
       {{0ms, "data: " + ni.substr(0, 1)}, {10ms, ni.substr(1) + "好\n\n"}},
       {"你好"}},
      {"CRLF line ends",
       {{0ms, "data: a\r\n\r\n"}, {10ms, "data: b\r\n"}, {10ms, "\r\n"}},
       {"a", "b"}},
      {"event split between its line ends", {{0ms, "data: a\n"}, {10ms, "\n"}}, {"a"}},
      {"last event without an empty line", {{0ms, "data: a\n\n"}, {10ms, "data: b"}}, {"a", "b"}},
      {"empty payload", {{0ms, "data:\n\n"}}, {""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    backend.enqueue("POST", kPath, sse(c.parts));
    Events events;
    ASSERT_TRUE(start(id, events));
    ASSERT_TRUE(events.wait_done());
    std::vector<std::string> want;
    std::string all;
    for (const auto& p : c.chunks) {
      want.push_back(chunk(p, id));
      all += p;
    }
    want.push_back(done(all, id));
    EXPECT_EQ(events.items(), want);
    run(stream_task(id)->join());  // the task logs after its last post
  }
}

TEST_F(AiStreamTest, RefusedRequestPostsOneErrorAndFailsTheCommand) {
  using Kind = AppError::Kind;
  struct Case {
    unsigned status;
    std::string text;
    const char* extra_log;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {401, "请重新登录", "Unauthorized in stream request", Kind::Unauthorized},
      {406, "token过期，请刷新后重试", "Token expired in stream request", Kind::Unauthorized},
      {500, "请求失败，状态码: 500 Internal Server Error", nullptr, Kind::Rejected},
      {599, "请求失败，状态码: 599 <unknown status code>", nullptr, Kind::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    backend.enqueue("POST", kPath,
                    ScriptedReply::text("data: never\n\n", c.status, "text/event-stream"));
    Events events;
    auto r = start("r1", events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(events.items(), std::vector<std::string>{error(c.text)});
    EXPECT_TRUE(data.ai_streams->lock_blocking()->empty());
    EXPECT_EQ(logs.count(Level::Error, "发送流式请求失败: " + c.text), 1u);
    EXPECT_EQ(logs.count(Level::Error,
                         "流式请求失败，URL: " + backend.base_url() +
                             "/ai/chat/message/send-stream, 状态码: " + std::to_string(c.status)),
              1u);
    if (c.extra_log) {
      EXPECT_EQ(logs.count(Level::Error, c.extra_log), 1u);
    }
  }
  // The request client is free again.
  EXPECT_TRUE(data.request_client->try_lock().has_value());
}

TEST_F(AiStreamTest, UnreachableBackendGivesTheClientsText) {
  backend.stop();
  Events events;
  auto r = start("r1", events);
  ASSERT_FALSE(r);
  const std::string want =
      "error sending request for url (" + backend.base_url() + "/ai/chat/message/send-stream)";
  EXPECT_EQ(r.error().text(), want);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(events.items(), std::vector<std::string>{error(want)});
}

TEST_F(AiStreamTest, BadTokenFailsBeforeAnythingIsSent) {
  data.credentials->install("", "line\nbreak", std::nullopt);
  Events events;
  auto r = start("r1", events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "builder error");
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(AiStreamTest, ReadFailurePostsErrorThenDoneWithWhatArrived) {
  LogCapture logs;
  backend.on("POST", kPath, sse({{0ms, "data: part\n\n"}}, /*stall=*/true));
  Events events;
  ASSERT_TRUE(start("r1", events));
  ASSERT_TRUE(events.wait_for(1));
  backend.stop();  // cuts the body short
  ASSERT_TRUE(events.wait_done());
  run(stream_task("r1")->join());  // its last log line must reach the capture while it lives
  EXPECT_EQ(events.items(),
            (std::vector<std::string>{chunk("part"), error("request or response body error"),
                                      done("part")}));
  EXPECT_EQ(logs.count(Level::Error, "读取流数据失败: request or response body error"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "SSE 流正常结束"), 0u);
}

TEST_F(AiStreamTest, EventPastTheLimitEndsTheStreamAsAFailedRead) {
  irc::HttpClientOptions options;
  options.connect_timeout = 2000ms;
  options.max_event_bytes = 64;
  auto client = irc::make_im_request_client(backend.base_url(), "Basic x", options);
  client.tokens = data.credentials;
  *data.request_client->lock_blocking() = std::move(client);
  LogCapture logs;
  backend.on("POST", kPath,
             sse({{0ms, "data: part\n\n"},
                  {0ms, "data: " + std::string(100, 'x') + "\n\n"},
                  {0ms, "data: after\n\n"}}));
  Events events;
  ASSERT_TRUE(start("r1", events));
  ASSERT_TRUE(events.wait_done());
  run(stream_task("r1")->join());
  EXPECT_EQ(events.items(),
            (std::vector<std::string>{chunk("part"), error("request or response body error"),
                                      done("part")}));
  EXPECT_EQ(logs.count(Level::Error, "读取流数据失败: request or response body error"), 1u);
}

TEST_F(AiStreamTest, AnswerPastItsCapEndsTheStreamAsAFailedRead) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::vector<std::string> events;  // chunk payloads, then "error" when cut, then done's data
    bool cut;
  };
  const std::vector<Case> cases = {
      {"up to the cap", {"data: 12345\n\n", "data: 67890\n\n"}, {"12345", "67890"}, false},
      {"one byte past it",
       {"data: 12345\n\n", "data: 678901\n\n", "data: after\n\n"},
       {"12345"},
       true},
      {"two lines of one event", {"data: 12345\ndata: 678901\n\n"}, {"12345"}, true},
      {"the last event without its blank line",
       {"data: 12345\n\n", "data: 678901"},
       {"12345"},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::chrono::milliseconds, std::string>> parts;
    for (const auto& p : c.parts) parts.emplace_back(0ms, p);
    backend.on("POST", kPath, sse(std::move(parts)));
    const std::string id = "r" + std::to_string(++n);
    Events events;
    LogCapture logs;
    model::AiMessageRequest body{"c1", "hi", true, std::nullopt};
    ASSERT_TRUE(
        run(send_ai_stream(data, runtime.executor(), std::move(body), id, events.post(), 10)));
    ASSERT_TRUE(events.wait_done());
    run(stream_task(id)->join());
    std::vector<std::string> want;
    std::string answer;
    for (const auto& payload : c.events) {
      want.push_back(chunk(payload, id));
      answer += payload;
    }
    if (c.cut) want.push_back(error("request or response body error", id));
    want.push_back(done(answer, id));
    EXPECT_EQ(events.items(), want);
    EXPECT_EQ(logs.count(Level::Error, "The answer would pass 10 bytes; the stream is ended"),
              c.cut ? 1u : 0u);
    EXPECT_EQ(logs.count(Level::Info, "SSE 流正常结束"), c.cut ? 0u : 1u);
  }
}

TEST_F(AiStreamTest, CancelStopsTheStreamAndPostsNothingMore) {
  backend.on("POST", kPath, sse({{0ms, "data: first\n\n"}}, /*stall=*/true));
  Events events;
  ASSERT_TRUE(start("r1", events));
  ASSERT_TRUE(events.wait_for(1));
  Task task = *stream_task("r1");

  EXPECT_TRUE(run(cancel_ai_stream(data, "r1")));
  run(task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(irc::ResponseStream::wait_until_idle(10s));
  EXPECT_EQ(events.items(), std::vector<std::string>{chunk("first")});

  // The entry is gone: a second cancel does not find it.
  auto again = run(cancel_ai_stream(data, "r1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "未找到指定请求ID的任务: r1");
  EXPECT_EQ(again.error().kind(), AppError::Kind::NotFound);
}

TEST_F(AiStreamTest, CancelOfUnknownAndOfEndedStreams) {
  auto unknown = run(cancel_ai_stream(data, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "未找到指定请求ID的任务: nope");

  backend.on("POST", kPath, sse({{0ms, "data: x\n\n"}}));
  Events events;
  ASSERT_TRUE(start("r1", events));
  ASSERT_TRUE(events.wait_done());
  run(stream_task("r1")->join());
  // An ended stream keeps its entry, so cancelling it still succeeds, once.
  EXPECT_TRUE(run(cancel_ai_stream(data, "r1")));
  EXPECT_FALSE(run(cancel_ai_stream(data, "r1")));
}

TEST_F(AiStreamTest, SameIdTwiceKeepsBothStreamsAndCancelStopsTheSecond) {
  backend.on("POST", kPath, sse({{0ms, "data: a\n\n"}}, /*stall=*/true));
  Events first, second;
  ASSERT_TRUE(start("r1", first));
  Task first_task = *stream_task("r1");
  ASSERT_TRUE(start("r1", second));
  Task second_task = *stream_task("r1");
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_TRUE(run(cancel_ai_stream(data, "r1")));
  run(second_task.join());
  EXPECT_FALSE(first_task.finished());
  first_task.abort();
  run(first_task.join());
}

// The stream has its own transfer: it must verify the backend's certificate like the client.
TEST(AiStreamTls, StreamsOverHttpsOnlyFromATrustedBackend) {
  FakeBackend backend(FakeBackend::Options{.tls = true});
  backend.on("POST", kPath, sse({{0ms, "data: secure\n\n"}}));
  Runtime runtime{2, 2};
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    irc::HttpClientOptions options;
    options.connect_timeout = 2000ms;
    if (trusted) options.ca_file = backend.ca_file();
    AppData data = testing::AppDataBuilder()
                       .client(irc::make_im_request_client(backend.base_url(), "Basic x", options))
                       .build();
    Events events;
    auto r = asio::co_spawn(
                 runtime.executor(),
                 [&]() -> Awaitable<std::optional<AppResult<>>> {
                   // Named arguments: GCC 12 destroys temporaries inside co_await twice.
                   model::AiMessageRequest body{"c", "q", {}, {}};
                   std::string id = "t";
                   AiEventPost post = events.post();
                   auto ex = runtime.executor();
                   co_return co_await send_ai_stream(data, ex, body, id, post);
                 },
                 asio::use_future)
                 .get();
    if (trusted) {
      ASSERT_TRUE(*r) << r->error().text();
      ASSERT_TRUE(events.wait_done());
      EXPECT_EQ(events.items(),
                (std::vector<std::string>{chunk("secure", "t"), done("secure", "t")}));
      Task task = data.ai_streams->lock_blocking()->at("t");
      asio::co_spawn(runtime.executor(), task.join(), asio::use_future).get();
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), "error sending request for url (" + backend.base_url() +
                                       "/ai/chat/message/send-stream)");
    }
    EXPECT_TRUE(irc::ResponseStream::wait_until_idle(10s));
  }
  runtime.stop();
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Client sockets still connected to `port` (state ESTABLISHED, remote port = port).
std::size_t established_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++n;
  }
  return n;
}

TEST_F(AiStreamTest, HundredStartAndCancelCyclesLeaveNothingBehind) {
  backend.on("POST", kPath, sse({{0ms, ": keep-alive\n\n"}}, /*stall=*/true));
  (void)runtime.executor();  // the runtime's workers start here, not counted as left behind
  const std::size_t threads_before = thread_count();
  std::vector<Task> tasks;
  Events events;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(start("r1", events));
    tasks.push_back(*stream_task("r1"));
    ASSERT_TRUE(run(cancel_ai_stream(data, "r1")));
  }
  for (const Task& t : tasks) run(t.join());
  EXPECT_TRUE(irc::ResponseStream::wait_until_idle(10s));
  EXPECT_EQ(irc::ResponseStream::active_transfers(), 0u);
  EXPECT_TRUE(data.ai_streams->lock_blocking()->empty());
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(established_to(backend.port()), 0u);
  EXPECT_EQ(backend.requests_to(kPath).size(), 100u);
}

}  // namespace
}  // namespace zephyn::command
