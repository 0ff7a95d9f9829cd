/*
 * Implements `save_message_mark`. A rewrite callback turns one copy's stored marks JSON into new
 * JSON, keeping other mark types and overwriting only this request's entry. The repository applies
 * the callback to the message's stored copies under the database read lock on the blocking pool.
 * The reply is null, or the error text.
 */
#include "command/message_mark_command.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "message_store/message_rows.h"
#include "repository/message_edit_repository.h"

namespace zephyn::command {

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::command::message_mark_command";

}  // namespace

Awaitable<CommandResult> run_save_message_mark(AppData data, model::ChatMessageMarkReq req) {
  // Marks are keyed by the mark type as decimal text, so type 3 is the key "3".
  const std::string key = std::to_string(req.mark_type);
  repository::MarksRewrite rewrite = [&](const std::optional<std::string>& stored,
                                         const std::string& login_uid) -> AppResult<std::string> {
    // No marks yet is an empty map: the first mark of a message is recorded too.
    model::MessageMarks marks;
    if (stored) {
      auto parsed = message_store::parse_message_marks(*stored);
      if (!parsed) {
        return Err(
            AppError::wrapped(fmt::format("Failed to parse message marks: {}", parsed.error())));
      }
      marks = std::move(*parsed);
    }
    // The flag is true only when the requesting uid is the login uid the repository passes for
    // this copy.
    marks[key] = model::MessageMark{req.mark_count, req.uid == login_uid};
    // Encoding errors arrive as exceptions and are caught here, so the rewrite fails with an error
    // rather than throwing through the repository.
    try {
      return model::encode_message_marks(marks);
    } catch (const std::exception& e) {
      return Err(AppError::wrapped(fmt::format("序列化消息标记错误: {}", e.what())));
    }
  };

  auto db = co_await data.db->read();
  auto saved = co_await blocking(
      [&] { return repository::rewrite_message_marks(*db, req.msg_id, rewrite); });
  // The lock is released before logging and building the reply.
  db.unlock();
  if (!saved) {
    const std::string text = saved.error().text();
    logging::error(kTarget, "Failed to save message mark: {}", text);
    co_return Err(text);
  }
  logging::info(kTarget, "消息标记保存成功，消息ID: {}, 标记类型: {}", req.msg_id, req.mark_type);
  co_return nlohmann::json(nullptr);
}

void register_message_mark_commands(CommandRegistry& registry) {
  registry.add_async<&run_save_message_mark>(command_name::save_message_mark,
                                             arg<model::ChatMessageMarkReq, "data">);
}

}  // namespace zephyn::command
