// Streamed AI answers: ai_message_send_stream posts the question to the backend's streaming
// endpoint and, once the reply's head is in, reads the server-sent events in a task of
// their own, posting "chunk", "error" and "done" events on the page's channel;
// ai_message_cancel_stream stops a stream by the request id the page chose for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "base/result.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "im_request_client/model/ai.h"
#include "im_request_client/stream_transfer.h"

namespace zephyn::command {

inline constexpr std::string_view kAiLogTarget = "zephyn_app_lib::command::ai_command";
// The largest answer a stream accumulates; a payload that would pass it ends the stream as a
// failed read, the answer so far going out with "done".
inline constexpr std::size_t kMaxAiAnswerBytes = std::size_t{16} << 20;

// Arguments "body" (AiMessageRequest), "requestId" and "onEvent" (a channel). Replies null
// once the stream runs, or the failure text.
Awaitable<CommandResult> ai_message_send_stream(AppData data, model::AiMessageRequest body,
                                                std::string request_id, shell::Channel events);
// Argument "requestId". Replies null, or "未找到指定请求ID的任务: {}".
Awaitable<CommandResult> ai_message_cancel_stream(AppData data, std::string request_id);

// Posts one event on the page's channel; false when the channel is gone.
using AiEventPost = std::function<bool(const model::AiStreamEvent&)>;

// The work of ai_message_send_stream: sends the question holding the request client until
// the reply's head has arrived, then starts process_sse_stream on `ex` and records its task
// in `ai_streams` under the request id.
Awaitable<AppResult<>> send_ai_stream(const AppData& data, boost::asio::any_io_executor ex,
                                      model::AiMessageRequest body, std::string request_id,
                                      AiEventPost post, std::size_t max_answer = kMaxAiAnswerBytes);

// The work of ai_message_cancel_stream.
Awaitable<AppResult<>> cancel_ai_stream(const AppData& data, std::string request_id);

// Reads the event stream to its end: a "chunk" per data line, then "done" with the whole
// answer ("error" first when reading fails, or when the answer would pass `max_answer`).
Awaitable<void> process_sse_stream(im_request_client::ResponseStream response, AiEventPost post,
                                   std::string request_id,
                                   std::size_t max_answer = kMaxAiAnswerBytes);

// "401 Unauthorized"; "<unknown status code>" for a code without a standard reason phrase.
std::string status_text(long status);

// The request as it appears in the log: its record name and members.
std::string describe_request(const model::AiMessageRequest& body);

// Adds this module's front-end commands.
void register_ai_commands(CommandRegistry& registry);

}  // namespace zephyn::command
