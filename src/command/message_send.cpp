#include "command/message_send.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "base/log.h"
#include "im_request_client/async_request.h"
#include "message_store/message_rows.h"
#include "repository/message_delivery.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;
using repository::MessageRow;

namespace {

constexpr std::string_view kTarget = message_store::kMessageLogTarget;

std::optional<std::string> compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot be written
  }
}

}  // namespace

// --- Local save --------------------------------------------------------------------------

bool is_database_locked(const AppError& error) {
  const auto code = error.db_primary_code();
  return code && (*code == SQLITE_BUSY || *code == SQLITE_LOCKED);
}

AppResult<repository::SavedMessage> save_in_transaction(const configuration::DatabaseConnection& db,
                                                        MessageRow row) {
  auto tx = db.begin();
  if (!tx) return Err(AppError::database(std::move(tx).error()));
  auto saved = repository::store_message(std::move(row), *tx);
  if (!saved) return saved;  // rolled back when the transaction goes
  auto committed = tx->commit();
  if (!committed) return Err(AppError::database(std::move(committed).error()));
  return saved;
}

Awaitable<AppResult<SavedRow>> save_with_lock_retry(std::string label, MessageRow row, AppData data,
                                                    SaveRetryOptions options) {
  Clock& clock = options.clock ? *options.clock : Clock::system();
  const SaveAttempt attempt = options.attempt ? options.attempt : SaveAttempt(&save_in_transaction);
  for (int n = 0;; ++n) {
    Result<SavedRow, AppError> outcome = Err(AppError::wrapped(""));
    {
      auto save_lock = co_await data.message_save_lock->lock();
      auto db = co_await data.db->read();
      outcome = co_await blocking([&]() -> Result<SavedRow, AppError> {
        auto saved = attempt(*db, row);
        if (!saved) return Err(std::move(saved).error());
        return SavedRow{std::move(saved->row), saved->stored, db->path()};
      });
    }  // the database read lock, then the save lock, are released before any wait
    if (outcome) co_return std::move(*outcome);

    const AppError& error = outcome.error();
    if (is_database_locked(error) && n + 1 < kSaveAttempts) {
      const auto delay = kSaveRetryStep * (n + 1);
      logging::warn(kTarget, "[{}] database locked (attempt {}), retrying in {}ms", label, n + 1,
                    delay.count());
      co_await sleep_for(clock, delay);
      continue;
    }
    logging::error(kTarget, "[{}] database write failed: {}", label, error.text());
    co_return Err(error);
  }
}

// --- Delivery ----------------------------------------------------------------------------

namespace {

struct BackendAnswer {
  bool sent = false;     // false: the pair was another user's, nothing went out
  bool success = false;  // the backend answered with a message record
  std::optional<model::MessageResp> record;
  session::RenewedPair renewed;  // a pair to store, if renewed
};

// Sends the request through the sender's session, which takes the pair to store before
// letting the client go: a sign-in of another user afterwards cannot put its tokens under the
// sender's id. A delivery queued behind another user's sign-in never goes out with that
// user's tokens.
Awaitable<BackendAnswer> post_message(DeliveryHandOver& h) {
  BackendAnswer answer;
  auto send = [&](ImRequestClient& client) {
    return im_request_client::send_request_text(client, im_request_client::ImUrl::SendMsg,
                                                json::encode(h.request), std::nullopt);
  };
  auto called = co_await h.session.call(h.uid, std::move(send));
  if (!called) co_return answer;
  answer.sent = true;
  answer.renewed = std::move(called->renewed);
  const auto& reply = called->result;

  // The request's own error is left to its log lines; the row records "fail".
  if (!reply || !*reply || (*reply)->is_null()) co_return answer;
  // A reply whose data is not a message record is an unreadable reply: "fail", as above.
  auto record = json::decode<model::MessageResp>(**reply);
  if (!record) co_return answer;
  answer.success = true;
  answer.record = std::move(*record);
  co_return answer;
}

// What the row records of the backend's answer. A reply without a message id cannot move the
// row to the backend's id: the row records "fail" and the front end hears of it as an error.
repository::DeliveryOutcome outcome_of(const DeliveryHandOver& h, const BackendAnswer& answer,
                                       bool& missing_id) {
  repository::DeliveryOutcome o;
  o.local_id = h.local_id;
  o.login_uid = h.uid;
  o.thumbnail_path = h.row.thumbnail_path;
  missing_id = answer.success && !answer.record->message.id;
  if (!answer.success || missing_id) return o;
  const auto& message = answer.record->message;
  o.success = true;
  o.backend_id = message.id;
  if (message.body && !message.body->is_null()) o.body = compact(*message.body);
  if (auto path = message_store::extract_thumbnail_path(message.body))
    o.thumbnail_path = std::move(path);
  return o;
}

void post(const shell::Channel& channel, const nlohmann::json& message, const std::string& id) {
  if (!channel.send(message))
    logging::warn(kTarget, "The page's channel for message {} is gone; its outcome is not shown",
                  id);
}

}  // namespace

Awaitable<void> deliver_message_to_backend(DeliveryHandOver h) {
  auto post_error = [&] { post(h.error_channel, nlohmann::json(h.local_id), h.local_id); };
  const BackendAnswer answer = co_await post_message(h);
  if (!answer.sent) {
    logging::error(kTarget, "Message {} was not sent: {}", h.local_id, session::kUserChangedText);
    post_error();
    co_return;
  }
  bool missing_id = false;
  const repository::DeliveryOutcome outcome = outcome_of(h, answer, missing_id);

  Result<repository::RecordedDelivery, AppError> recorded = Err(AppError::wrapped(""));
  bool switched = false;
  {
    auto db = co_await h.session.db().read();
    switched = db->path() != h.db_path;
    if (!switched) {
      recorded = co_await blocking([&] {
        answer.renewed.save(*db);
        return repository::record_delivery(*db, outcome);
      });
    }
  }

  if (switched) {
    logging::error(kTarget,
                   "Message {} was sent while another user's database was opened; its outcome "
                   "is not recorded",
                   h.local_id);
    post_error();
    co_return;
  }
  if (!recorded) {
    logging::error(kTarget, "{}", recorded.error().detailed());
    post_error();
    co_return;
  }
  if (missing_id) {
    const AppError error = AppError::request("Message ID is None for successful status");
    logging::error(kTarget, "{}", error.detailed());
    post_error();
    co_return;
  }
  if (recorded->kind == repository::RecordedDelivery::Kind::IdTaken) {
    logging::error(kTarget,
                   "Message {}: the backend answered with the id {} of another stored message; "
                   "recorded as failed",
                   h.local_id, outcome.backend_id.value_or(""));
    post_error();
    co_return;
  }
  // Only the backend's own copy, stored, is a delivered message.
  if (!outcome.success) {
    post_error();
    co_return;
  }
  auto record = message_store::message_from_row(std::move(recorded->row), h.local_id);
  post(h.success_channel, shell::raw_json(json::encode(record)), h.local_id);
}

// --- Commands ----------------------------------------------------------------------------

Awaitable<CommandResult> run_save_msg(AppData data, model::MessageResp record,
                                      SaveRetryOptions options) {
  const session::Session account = session_of(data);
  const std::string uid = co_await account.signed_in_uid();
  MessageRow row = message_store::message_resp_to_row(std::move(record), uid);
  auto saved = co_await save_with_lock_retry("save_msg", std::move(row), data, std::move(options));
  if (!saved) co_return Err(saved.error().text());
  // A hidden record is the normal fate of an incoming copy of a deleted message.
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_send_msg(AppData data, model::ChatMessageReq request,
                                      shell::Channel success_channel, shell::Channel error_channel,
                                      SaveRetryOptions options) {
  const session::Session account = session_of(data);
  const std::string uid = co_await account.signed_in_uid();
  Clock& clock = options.clock ? *options.clock : Clock::system();
  const std::int64_t now = clock.now_millis();

  MessageRow row;
  auto& m = row.model;
  m.id = request.id;
  m.uid = uid;
  m.room_id = request.room_id.value_or("");
  m.send_time = now;
  m.message_type = request.msg_type;
  if (request.body) m.body = compact(*request.body);
  m.create_time = now;
  m.update_time = now;
  m.login_uid = uid;
  m.send_status = "pending";
  row.thumbnail_path = message_store::extract_thumbnail_path(request.body);

  auto saved = co_await save_with_lock_retry("send_msg", std::move(row), data, std::move(options));
  if (!saved) co_return Err(saved.error().text());
  if (!saved->stored) {
    co_return Err(
        fmt::format("Message {} was deleted locally; it is not stored or sent", request.id));
  }
  logging::info(kTarget, "Message saved to local database, ID: {}", saved->row.model.id);

  std::string local_id = saved->row.model.id;
  DeliveryHandOver hand_over{
      std::move(saved->row),      std::move(request),        uid,
      std::move(local_id),        std::move(saved->db_path), session_of(data),
      std::move(success_channel), std::move(error_channel)};
  auto delivery = deliver_message_to_backend(std::move(hand_over));
  // The delivery outlives this reply and runs beside the next calls, on the same runtime.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(delivery), boost::asio::detached);
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> save_msg(AppData data, model::MessageResp record) {
  return run_save_msg(std::move(data), std::move(record));
}

Awaitable<CommandResult> send_msg(AppData data, model::ChatMessageReq request,
                                  shell::Channel success_channel, shell::Channel error_channel) {
  return run_send_msg(std::move(data), std::move(request), std::move(success_channel),
                      std::move(error_channel));
}

void register_message_send_commands(CommandRegistry& registry) {
  registry.add_async<&send_msg>(command_name::send_msg, arg<model::ChatMessageReq, "data">,
                                channel<"successChannel">, channel<"errorChannel">);
  registry.add_async<&save_msg>(command_name::save_msg, arg<model::MessageResp, "data">);
}

}  // namespace zephyn::command
