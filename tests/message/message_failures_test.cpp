// Paging and fetching on a real file: each failing step ends the command with its own text, a
// fetch that fails after its save leaves nothing of it stored, and a run logs its steps in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/message_command.h"
#include "entity/src/row_reader.h"
#include "message/signed_in_app.h"
#include "message_store/message_paging.h"
#include "message_store/message_sync.h"
#include "message_store/sync_pipeline.h"
#include "migration/src/lib.h"
#include "repository/im_user_repository.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/message_lists.h"

namespace zephyn::command {
namespace {

using namespace message_store;
using configuration::DatabaseConnection;
using nlohmann::json;

// A stored row of room "r" for "me", written with plain SQL so that it can hold what the
// entity refuses.
std::string stored_row(const std::string& id, const std::string& send_time, const std::string& body,
                       const std::string& path = "NULL", const std::string& room = "r") {
  return "INSERT INTO im_message (id, uid, room_id, send_time, body, login_uid, send_status, "
         "thumbnail_path) "
         "VALUES ('" +
         id + "', 'sender', '" + room + "', " + send_time + ", " + body + ", 'me', 'success', " +
         path + ")";
}

const std::string kBlobBody =
    "Query Error: error occurred while decoding column \"body\": mismatched types; stored SQL type "
    "`BLOB` is "
    "not compatible with the field type `String`";

class MessageFailureTest : public testing::SignedInApp {
 protected:
  void exec(const std::string& sql) { ASSERT_TRUE(db().execute(sql).ok()) << sql; }

  // Position of the first captured line holding `text`, or -1.
  static long index_of(const testing::LogCapture& logs, const std::string& text) {
    const auto lines = logs.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }

  std::string page_error(std::uint32_t size) {
    model::CursorPageMessageParam p;
    p.room_id = "r";
    p.base.page_size = size;
    auto r = run(run_page_msg(data_, p));
    return r.ok() ? "ok" : r.error();
  }

  AppResult<void> fetch() {
    auto client = data_.request_client->lock_blocking();
    return run(fetch_all_messages(*client, *data_.credentials, db(), "me", true));
  }

  std::string fetch_error() {
    auto r = fetch();
    return r.ok() ? "ok" : r.error().text();
  }
};

TEST_F(MessageFailureTest, PagingStepsEndTheCommandWithTheirText) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"count",
       {"DROP TABLE im_message"},
       "Failed to query message count: Query Error: error returned from database: (code: 1) no "
       "such table: "
       "im_message"},
      {"page query",
       {stored_row("1", "10", "x'00'")},
       "Failed to query message list: " + kBlobBody},
      {"stored thumbnail path",
       {stored_row("1", "10", "'{}'", "x'00'")},
       "Database error: Query Error: error occurred while decoding column \"thumbnail_path\": "
       "mismatched types; "
       "stored SQL type `BLOB` is not compatible with the field type `String`"},
      // Outside the page but the newest earlier message of its second row.
      {"time block",
       {stored_row("1", "15", "x'00'"), stored_row("2", "10", "'{}'"),
        stored_row("3", "20", "'{}'")},
       "Failed to find last message: " + kBlobBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message table: the migrations that build it run again.
    exec("DROP TABLE IF EXISTS im_message");
    exec(
        "DELETE FROM schema_migrations WHERE version IN ('m20220101_000001_create_table', "
        "'m20250917_000001_update_msg_table', 'm20250917_000002_add_thumbnail_path')");
    ASSERT_TRUE(migration::apply_pending_migrations(db()).ok());
    for (const auto& s : c.setup) exec(s);
    EXPECT_EQ(page_error(2), c.expected);
  }
}

TEST_F(MessageFailureTest, FailedFetchStepsStoreNothing) {
  ASSERT_TRUE(repository::insert_user(db(), "me").ok());
  exec(stored_row("50", "'late'", "'{}'", "NULL", "a"));
  testing::serve_message_list(backend_, json::array({testing::message_record("1", "a", 1000)}));
  EXPECT_EQ(fetch_error(),
            "Failed to query last send_time: Query Error: error occurred while decoding column "
            "\"send_time\": "
            "mismatched types; stored SQL type `TEXT` is not compatible with the field type `i64`");
  EXPECT_EQ(count(), 1);

  // The save succeeds but the user's row is gone: the is_init update fails and takes the save back.
  exec("DELETE FROM im_message");
  exec("DELETE FROM im_user");
  EXPECT_EQ(
      fetch_error(),
      "Failed to update user is_init status: Database error: None of the records are updated");
  EXPECT_EQ(count(), 0);
}

// The list request's failure reaches the run's caller with its kind, and with the text the
// request client gives it.
TEST_F(MessageFailureTest, AFailedListRequestKeepsItsKind) {
  using Kind = AppError::Kind;
  using testing::ScriptedReply;
  struct Case {
    const char* name;
    ScriptedReply reply;
    Kind kind;
    std::string text;  // empty: the transport's own wording, not checked
  };
  const Case cases[] = {
      {"refused by the backend", ScriptedReply::envelope(500, std::nullopt, "busy"), Kind::Rejected,
       "busy"},
      {"not an envelope", ScriptedReply::text("<html>"), Kind::Decode, ""},
      {"connection dropped", ScriptedReply::drop(), Kind::Network, ""},
  };
  ASSERT_TRUE(repository::insert_user(db(), "me").ok());
  for (const auto& c : cases) {
    backend_.on("POST", testing::kMessageListPath, c.reply);
    auto r = fetch();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else {
      EXPECT_EQ(r.error().text().rfind("network_error: ", 0), 0u) << c.name << r.error().text();
    }
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(MessageFailureTest, AnIncrementalRunLogsItsStepsInOrder) {
  ASSERT_TRUE(repository::insert_user(db(), "me").ok());
  exec("UPDATE im_user SET is_init = 0");
  testing::serve_message_list(backend_, json::array());
  ManualClock clock;
  MessageSyncState state{clock};
  for (const bool async_data : {true, false}) {
    SCOPED_TRACE(async_data);
    const std::string flag = async_data ? "true" : "false";
    testing::LogCapture logs;
    {
      auto client = data_.request_client->lock_blocking();
      ASSERT_TRUE(run(check_init_and_sync_messages_in(state, "me", *client, *data_.credentials,
                                                      db(), async_data, false))
                      .ok());
    }
    const long lines[] = {
        index_of(logs, "Checking user initialization status and fetching messages, uid: me"),
        index_of(logs, "User me incremental/offline message update, async_data: " + flag),
        index_of(logs, "Starting to fetch all messages, uid: me, async_data: " + flag),
        index_of(logs, "Messages saved to database successfully"),
        index_of(logs, "User me is_init status updated to false"),
    };
    EXPECT_GE(lines[0], 0);
    for (std::size_t i = 1; i < std::size(lines); ++i) EXPECT_GT(lines[i], lines[i - 1]) << i;
    EXPECT_FALSE(logs.contains("User me needs initialization, starting to fetch all messages"));
    clock.advance(std::chrono::milliseconds(10'000));  // past the cooldown for the next run
  }
  EXPECT_EQ(backend_.requests_to(testing::kMessageListPath).size(), 2u);
}

}  // namespace
}  // namespace zephyn::command
