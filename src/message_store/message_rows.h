// Messages between the local store and the front end: the conversions between stored rows and
// `MessageResp` records, shared by the synchronisation, the paging and the message commands.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "im_request_client/model/message.h"
#include "repository/im_message_repository.h"

namespace zephyn::message_store {

// The log target of the message store and of the message commands over it.
inline constexpr std::string_view kMessageLogTarget = "zephyn_app_lib::command::message_command";

// The record the front end sees of a stored row: the body parsed (unreadable text becomes
// {"content": text}), the stored thumbnail path merged into an object body, the marks parsed
// (unreadable or empty marks are left out), the send time as createTime.
model::MessageResp message_from_row(repository::MessageRow row,
                                    std::optional<std::string> old_msg_id);

// Whether message_from_row's record carries this stored body, once written, byte for byte as it
// is stored: compact JSON with object keys in ascending byte order, each once and unescaped,
// strings escaped as they are written, integers alone among numbers. Any other text may still be
// such a body; it is then just not known without parsing it.
bool body_written_as_stored(std::string_view body);

// The row stored for a record: status "success", the body and marks as compact JSON text, the
// thumbnail path found in the body.
repository::MessageRow message_resp_to_row(model::MessageResp record, const std::string& login_uid);

// The stored marks text: an object of mark type -> {count, userMarked}.
Result<model::MessageMarks, std::string> parse_message_marks(std::string_view text);

// Stable, ascending by send time; a row without one counts as 0.
void sort_rows_by_send_time(std::vector<repository::MessageRow>& rows);

// The top-level "thumbnailPath" text of an object body, else its "thumbnail_path" text (only
// when "thumbnailPath" is missing).
std::optional<std::string> extract_thumbnail_path(const std::optional<nlohmann::json>& body);

}  // namespace zephyn::message_store
