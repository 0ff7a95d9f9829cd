/*
 * Sends a question to the backend's streaming AI endpoint and relays the server-sent events to the
 * page. send_ai_stream holds the request client until the reply's head has arrived and
 * check_status has passed it. It then spawns process_sse_stream as a task of its own and records
 * it in ai_streams under the request id, and cancel_ai_stream takes that task out of the map and
 * aborts it. process_sse_stream feeds body chunks through an SseParser and posts a "chunk" for
 * each data line. It ends with "done" carrying the answer gathered so far, with "error" first when
 * reading fails or the answer would pass its limit.
 */
#include "command/ai_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/reason_phrase.h"
#include "im_request_client/request_errors.h"
#include "im_request_client/sse.h"
#include "shell/ipc.h"

namespace zephyn::command {
namespace {

namespace irc = im_request_client;
using model::AiStreamEvent;

constexpr std::string_view kStreamPath = "ai/chat/message/send-stream";

AiStreamEvent make_event(std::string_view type, std::optional<std::string> data,
                         std::optional<std::string> error, const std::string& request_id) {
  return AiStreamEvent{std::string(type), std::move(data), std::move(error), request_id};
}

// Writes an optional flag the way describe_request's log line shows it: None, Some(true) or
// Some(false).
std::string debug_option(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// What the stream returned before the task's first wait: the failure text and whether it
// is also to be posted as an "error" event (always, for failures before streaming).
AppResult<irc::ResponseStream> check_status(irc::ResponseStream response, const std::string& url) {
  // A 2xx status hands the stream back unchanged. Any other status ends the call before streaming:
  // 401 and 406 get fixed texts, and the rest get the status line.
  const long status = response.status();
  if (status >= 200 && status <= 299) return response;
  logging::error(kAiLogTarget, "流式请求失败，URL: {}, 状态码: {}", url, status_text(status));
  if (status == 401) {
    logging::error(kAiLogTarget, "Unauthorized in stream request");
    return fail(irc::kind_of_status(status), std::string(irc::kReloginText));
  }
  if (status == 406) {
    logging::error(kAiLogTarget, "Token expired in stream request");
    return fail(irc::kind_of_status(status), "token过期，请刷新后重试");
  }
  return fail(irc::kind_of_status(status),
              fmt::format("请求失败，状态码: {}", status_text(status)));
}

}  // namespace

std::string status_text(long status) {
  return fmt::format("{:03} {}", status,
                     irc::reason_phrase(status).value_or("<unknown status code>"));
}

std::string describe_request(const model::AiMessageRequest& body) {
  return fmt::format(
      "AiMessageRequest {{ conversation_id: {}, content: {}, use_context: {}, reasoning_enabled: "
      "{} }}",
      text::debug_quoted(body.conversation_id), text::debug_quoted(body.content),
      debug_option(body.use_context), debug_option(body.reasoning_enabled));
}

Awaitable<void> process_sse_stream(irc::ResponseStream response, AiEventPost post,
                                   std::string request_id, std::size_t max_answer) {
  // Sized by the stream's event limit; an event past it shows up as fed.too_large below.
  irc::SseParser parser(response.max_event_bytes());
  std::string answer;
  bool read_failed = false;

  // False once a payload would make the answer pass max_answer: that payload and everything
  // after it are left out.
  auto post_chunk = [&](const irc::SseEvent& event) {
    logging::info(kAiLogTarget, "处理SSE消息: {}", event.text);
    for (const auto& line : event.lines) {
      logging::info(kAiLogTarget, "处理行: {}", line.text);
      // Non-data lines are skipped. Both data forms, with or without the space, are posted the
      // same way and differ only in how they are logged.
      if (line.kind == irc::SseLine::Kind::Other) continue;
      if (line.kind == irc::SseLine::Kind::DataSpaced) {
        logging::info(kAiLogTarget, "收到 SSE 数据: {}", line.payload);
      } else {
        logging::info(kAiLogTarget, "收到 SSE 数据 (无空格): {}", line.payload);
      }
      // Written as a subtraction so the sum cannot overflow, and since answer never exceeds
      // max_answer the subtraction cannot underflow. With a limit of 10 and 8 bytes held, a 3-byte
      // payload gives 3 > 2 and ends the stream.
      if (line.payload.size() > max_answer - answer.size()) {
        logging::error(kAiLogTarget, "The answer would pass {} bytes; the stream is ended",
                       max_answer);
        return false;
      }
      answer += line.payload;
      // A failed post is only logged: the answer still grows and reading goes on.
      if (!post(make_event("chunk", line.payload, std::nullopt, request_id))) {
        logging::error(kAiLogTarget, "发送 chunk 事件失败: {}", kChannelClosedText);
      }
    }
    return true;
  };
  auto post_chunks = [&](const std::vector<irc::SseEvent>& events) {
    for (const auto& event : events)
      if (!post_chunk(event)) return false;
    return true;
  };

  // Posts "error" and sets read_failed, which skips the parser's final flush; "done" still follows
  // after the loop.
  auto fail_read = [&](const irc::HttpError& error) {
    const std::string text = error.describe();
    logging::error(kAiLogTarget, "读取流数据失败: {}", text);
    if (!post(make_event("error", std::nullopt, text, request_id))) {
      logging::error(kAiLogTarget, "发送 error 事件失败: {}", kChannelClosedText);
    }
    read_failed = true;
  };

  for (;;) {
    // There are three outcomes: an error (a failed read), an empty value (the end of the body), or
    // the next chunk of bytes.
    auto next = co_await response.next();
    if (!next) {
      fail_read(next.error());
      break;
    }
    if (!*next) break;
    const std::string& chunk = **next;
    irc::SseFeed fed = parser.feed(chunk);
    if (fed.too_large) {
      // One event past the limit ends the stream as a failed read, after those before it.
      post_chunks(fed.events);
      // A body error with no status code, the same failure used when the answer would pass
      // max_answer.
      fail_read(irc::HttpError{irc::HttpError::Kind::Body, std::nullopt, {}});
      break;
    }
    // Only logged: the events of a chunk that did not decode are not posted, and the loop reads
    // on.
    if (!fed.decoded) {
      logging::error(kAiLogTarget, "无法将字节转换为UTF-8字符串");
      continue;
    }
    logging::info(kAiLogTarget, "收到原始数据块 (长度: {}): {}", chunk.size(),
                  text::debug_quoted(fed.text));
    if (!post_chunks(fed.events)) {
      fail_read(irc::HttpError{irc::HttpError::Kind::Body, std::nullopt, {}});
      break;
    }
  }

  // After a failed read the parser's remainder is dropped, so no chunk follows the "error" event.
  if (!read_failed) {
    // A last event that the body ended without an empty line still counts.
    irc::SseParser::Finish rest = parser.finish();
    if (rest.dangling_bytes) logging::error(kAiLogTarget, "无法将字节转换为UTF-8字符串");
    if (rest.event && !post_chunk(*rest.event))
      fail_read(irc::HttpError{irc::HttpError::Kind::Body, std::nullopt, {}});
  }
  if (!read_failed) logging::info(kAiLogTarget, "SSE 流正常结束，总内容长度: {}", answer.size());
  // Posted whether or not reading failed, carrying the answer gathered before any stop.
  if (!post(make_event("done", answer, std::nullopt, request_id))) {
    logging::error(kAiLogTarget, "发送 done 事件失败: {}", kChannelClosedText);
  }
  logging::info(kAiLogTarget, "SSE 流处理完成");
}

Awaitable<AppResult<>> send_ai_stream(const AppData& data, boost::asio::any_io_executor ex,
                                      model::AiMessageRequest body, std::string request_id,
                                      AiEventPost post, std::size_t max_answer) {
  logging::info(kAiLogTarget, "开始发送 AI 流式消息请求, body: {}", describe_request(body));

  // Each failure before streaming is logged, posted as an "error" event whatever the post returns,
  // and returned.
  auto failed = [&](AppError error) -> AppResult<> {
    logging::error(kAiLogTarget, "发送流式请求失败: {}", error.text());
    post(make_event("error", std::nullopt, error.text(), request_id));
    return Err(std::move(error));
  };
  auto http_failed = [&](const irc::HttpError& error) {
    return failed(AppError::of(im_request_client::kind_of(error), error.describe()));
  };

  // Declared outside the block so that the stream outlives the client lock, which is released at
  // the block's end before reading begins.
  std::optional<irc::ResponseStream> accepted;
  {
    auto client = co_await data.request_client->lock();
    irc::HeaderList extra{{"Accept", "text/event-stream"}};
    irc::RequestBuilder builder = irc::build_request_text(
        *client, irc::HttpMethod::Post, kStreamPath, json::encode(body), nullptr, &extra);
    if (!builder.request) co_return http_failed(builder.request.error());
    const std::string url = builder.request->url;
    auto opened = co_await irc::ResponseStream::open(*client->http, std::move(*builder.request));
    if (!opened) co_return http_failed(opened.error());
    auto checked = check_status(std::move(*opened), url);
    if (!checked) co_return failed(std::move(checked.error()));
    accepted.emplace(std::move(*checked));
  }

  logging::info(kAiLogTarget, "SSE 连接已建立，开始监听流式数据...");
  // The task runs on ex by itself; this call returns once the task is recorded, not when the
  // stream ends.
  Task task =
      spawn(ex, process_sse_stream(std::move(*accepted), std::move(post), request_id, max_answer));
  {
    auto streams = co_await data.ai_streams->lock();
    // A stream still running under the same id keeps running; only its handle is dropped.
    (*streams)[request_id] = std::move(task);
  }
  co_return AppResult<>();
}

Awaitable<AppResult<>> cancel_ai_stream(const AppData& data, std::string request_id) {
  logging::info(kAiLogTarget, "尝试取消 AI 流式任务: {}", request_id);
  auto streams = co_await data.ai_streams->lock();
  auto it = streams->find(request_id);
  if (it == streams->end()) {
    streams.unlock();
    co_return fail(AppError::Kind::NotFound, fmt::format("未找到指定请求ID的任务: {}", request_id));
  }
  // The task is moved out and erased before the abort, all while the map is locked, so the map
  // never keeps an aborted handle and a second cancel of the same id gets NotFound.
  Task task = std::move(it->second);
  streams->erase(it);
  task.abort();
  logging::info(kAiLogTarget, "AI 流式任务已取消: {}", request_id);
  co_return AppResult<>();
}

Awaitable<CommandResult> ai_message_send_stream(AppData data, model::AiMessageRequest body,
                                                std::string request_id, shell::Channel events) {
  // Each event is sent as its encoded JSON text wrapped by raw_json, and the bool that send
  // returns is what AiEventPost reports.
  AiEventPost post = [ch = std::move(events)](const AiStreamEvent& event) {
    return ch.send(shell::raw_json(json::encode(event)));
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto r =
      co_await send_ai_stream(data, ex, std::move(body), std::move(request_id), std::move(post));
  if (!r) co_return Err(r.error().text());
  // Null means the stream is running, not finished; its outcome reaches the page only through
  // channel events.
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> ai_message_cancel_stream(AppData data, std::string request_id) {
  auto r = co_await cancel_ai_stream(data, std::move(request_id));
  if (!r) co_return Err(r.error().text());
  co_return nlohmann::json(nullptr);
}

void register_ai_commands(CommandRegistry& registry) {
  // Binds the command to the arguments "body" and "requestId" and to the channel "onEvent".
  registry.add_async<&ai_message_send_stream>(
      command_name::ai_message_send_stream, arg<model::AiMessageRequest, "body">,
      arg<std::string, "requestId">, channel<"onEvent">, app_data);
  registry.add_async<&ai_message_cancel_stream>(command_name::ai_message_cancel_stream,
                                                arg<std::string, "requestId">, app_data);
}

}  // namespace zephyn::command
