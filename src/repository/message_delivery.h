// Recording what the backend made of a sent message: the pending row becomes "success" under
// the backend's id, or "fail" under its local id; when the backend's copy of the same message
// is already stored the pending row gives way to it. All of it runs in one transaction. And
// the pending rows a process left behind become "fail" when their user's database is opened.
//
// Blocks: callers on the runtime use blocking().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "configuration/database.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

// The backend's answer as the pending row takes it.
struct DeliveryOutcome {
  std::string local_id;
  std::string login_uid;
  bool success = false;
  // For a success: the backend's message id, the body to store (NULL when none) and the
  // thumbnail path to keep. A failure keeps the stored body and writes `thumbnail_path`.
  std::optional<std::string> backend_id;
  std::optional<std::string> body;
  std::optional<std::string> thumbnail_path;
};

struct RecordedDelivery {
  enum class Kind {
    Updated,      // the pending row now carries the outcome
    BackendCopy,  // a copy under the backend id was stored first; the pending row is gone
    IdTaken,      // the backend id belongs to another stored message, which stays as it is;
                  // the pending row records "fail"
  };
  Kind kind = Kind::Updated;
  MessageRow row;  // the row as it now stands, with its thumbnail path
};

inline constexpr std::string_view kSendStatusSuccess = "success";
inline constexpr std::string_view kSendStatusFail = "fail";

// Finds the pending row (local id, login uid) and records the outcome on it, all or nothing.
// A row stored under the backend id is the backend's copy only when it is the same message:
// same room and same sender.
// Failures: "Failed to find message: {}", "Message not found", "Failed to find last message:
// {}", the request error "Message ID is None for successful status", and database errors of
// the update, the thumbnail write, begin and commit. After a failure nothing has changed.
AppResult<RecordedDelivery> record_delivery(const configuration::DatabaseConnection& db,
                                            const DeliveryOutcome& outcome);

// Marks "fail" every "pending" row of `login_uid` created before `before_ms` (or with no
// creation time): sends a process that ended left unfinished. One statement; the number of
// rows it changed.
Result<std::uint64_t, DbError> fail_stale_pending(const configuration::SqlExecutor& db,
                                                  const std::string& login_uid,
                                                  std::int64_t before_ms);

}  // namespace zephyn::repository
