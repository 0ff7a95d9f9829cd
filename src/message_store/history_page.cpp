#include "message_store/history_page.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "im_request_client/model/message_query.h"
#include "message_store/message_rows.h"

namespace zephyn::message_store {

namespace {

using repository::HistoryRowView;

void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    json::write_int(out, *v);
  } else {
    out.append("null");
  }
}

// Whether message_from_row would make of the row exactly what write_message writes: no marks
// to read, no thumbnail path to merge, a body that is absent or written as it is stored.
bool plain_row(const HistoryRowView& row) {
  if (row.message_marks) return false;
  if (row.thumbnail_path && !row.thumbnail_path->empty()) return false;
  return !row.body || body_written_as_stored(*row.body);
}

// A MessageResp record as json::write writes what message_from_row makes of a plain row.
void write_message(std::string& out, const HistoryRowView& row) {
  out.append(R"({"createId":)");
  json::write_string(out, row.id);
  out.append(R"(,"createTime":)");
  write_optional_int(out, row.send_time);
  out.append(R"(,"updateId":null,"updateTime":null,"fromUser":{"uid":)");
  json::write_string(out, row.uid);
  out.append(R"(,"nickname":)");
  if (row.nickname) {
    json::write_string(out, *row.nickname);
  } else {
    out.append("null");
  }
  out.append(R"(},"message":{"id":)");
  json::write_string(out, row.id);
  out.append(R"(,"roomId":)");
  json::write_string(out, row.room_id);
  out.append(R"(,"type":)");
  if (row.message_type) {
    json::write_uint(out, *row.message_type);
  } else {
    out.append("null");
  }
  out.append(R"(,"body":)");
  if (row.body) {
    out.append(*row.body);
  } else {
    out.append("null");
  }
  out.append(R"(,"messageMarks":null,"sendTime":)");
  write_optional_int(out, row.send_time);
  out.append(R"(},"oldMsgId":null,"timeBlock":)");
  write_optional_int(out, row.time_block);
  out.push_back('}');
}

}  // namespace

AppResult<std::string> history_page_through_records(const configuration::SqlExecutor& db,
                                                    const repository::ChatHistoryQuery& query,
                                                    std::uint32_t page) {
  auto rows = repository::query_chat_history(db, query);
  if (!rows) return Err(std::move(rows).error());
  model::ChatHistoryPage reply;
  reply.current_page = page;
  reply.messages.reserve(rows->size());
  for (auto& row : *rows) reply.messages.push_back(message_from_row(std::move(row), std::nullopt));
  reply.has_more = reply.messages.size() >= query.limit;
  return json::encode(reply);
}

AppResult<std::string> history_page_text(const configuration::SqlExecutor& db,
                                         const repository::ChatHistoryQuery& query,
                                         std::uint32_t page,
                                         const std::function<void()>& ahead_of_log) {
  std::string out = R"({"messages":[)";
  // Room for a page of short messages up front, instead of growing the text row by row.
  out.reserve(64 + 384 * std::size_t{std::min<std::uint32_t>(query.limit, 200)});
  // Rows for message_from_row, converted once every row has been read: a page that goes the
  // records' way after all must not have logged anything about them.
  std::vector<std::pair<std::size_t, repository::MessageRow>> later;
  std::size_t count = 0;
  bool refused = false;  // a row only the records' way reads (or refuses) as it should
  auto read = repository::each_chat_history_row(
      db, query, [&](const configuration::RowView& row) -> Result<bool, DbError> {
        auto view = repository::view_chat_history_row(row);
        if (!view) {
          refused = true;
          return false;
        }
        if (count++ > 0) out.push_back(',');
        if (plain_row(*view)) {
          write_message(out, *view);
          return true;
        }
        auto stored = repository::chat_history_row(row.copy());
        if (!stored) {
          refused = true;
          return false;
        }
        later.emplace_back(out.size(), std::move(*stored));
        return true;
      });
  // Reading logs nothing; converting rows through the records may.
  if (ahead_of_log) ahead_of_log();
  // A failed statement is not run again: a busy database would keep the page waiting twice.
  if (!read) return Err(repository::chat_history_error(read.error()));
  if (refused) return history_page_through_records(db, query, page);
  if (!later.empty()) {
    std::string whole;
    whole.reserve(out.size() + 512 * later.size());
    std::size_t copied = 0;
    for (auto& [at, row] : later) {
      whole.append(out, copied, at - copied);
      copied = at;
      json::write(whole, message_from_row(std::move(row), std::nullopt));
    }
    whole.append(out, copied);
    out = std::move(whole);
  }
  out.append(R"(],"hasMore":)");
  out.append(count >= query.limit ? "true" : "false");
  out.append(R"(,"currentPage":)");
  json::write_uint(out, page);
  out.push_back('}');
  return out;
}

}  // namespace zephyn::message_store
