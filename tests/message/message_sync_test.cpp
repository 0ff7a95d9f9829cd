/*
 * Tests message paging and message synchronisation against the migrated database and fake backend
 * that SignedInApp provides. PageTest writes rows straight into im_message, then reads pages back
 * through run_page_msg as the JSON the shell would send. MessageCommandTest serves message lists
 * from the fake backend and runs sync_user_messages, or check_init_and_sync_messages_in for a
 * named user. It then checks stored time blocks, the user's is_init flag, requests, logs and
 * errors. One MessageSyncState, on a manual clock, is kept for each test, so cooldowns and the
 * single run permit carry over from one call to the next.
 */
#include "message_store/message_sync.h"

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
#include "message_store/message_rows.h"
#include "migration/src/lib.h"
#include "repository/im_user_repository.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/message_lists.h"

namespace zephyn::command {
namespace {

using namespace message_store;
using configuration::DatabaseConnection;
using configuration::sql_text;
using nlohmann::json;
using testing::message_record;
using testing::ScriptedReply;

// The signed-in application with synchronisation state on a manual clock.
class MessageCommandTest : public testing::SignedInApp {
 protected:
  // Inserts a user row, which the tests then read back with is_init true; passing false clears the
  // flag, so a test can start from a user whose first synchronisation is already done.
  void add_user(const std::string& uid, bool is_init = true) {
    ASSERT_TRUE(repository::insert_user(db(), uid).ok());
    if (!is_init) {
      ASSERT_TRUE(
          db().execute("UPDATE im_user SET is_init = 0 WHERE id = ?", {sql_text(uid)}).ok());
    }
  }
  // Returns nullopt when the lookup fails or finds no row, so a test can tell a missing user apart
  // from one whose flag is false.
  std::optional<bool> is_init(const std::string& uid) {
    auto u = repository::find_user_by_id(db(), uid);
    if (!u.ok() || !*u) return std::nullopt;
    return (*u)->is_init;
  }
  // Gives the stored time_block of one message, with a NULL column read as nullopt.
  std::optional<std::int64_t> time_block(const std::string& id) {
    auto r = db().query_one("SELECT time_block FROM im_message WHERE id = ?", {sql_text(id)});
    EXPECT_TRUE(r.ok() && r->has_value());
    return *entity::read_column<std::optional<std::int64_t>>(**r, "time_block");
  }

  // Every call shares state_, so a cooldown or held permit from an earlier call in the same test
  // still applies.
  AppResult<> sync(std::optional<SyncMessagesParam> param = std::nullopt) {
    return run(sync_user_messages(std::move(param), data_, state_));
  }
  // The fields are the async choice, the full flag and the uid: a full run for the signed-in user,
  // with no async choice.
  static SyncMessagesParam full() { return SyncMessagesParam{std::nullopt, true, std::nullopt}; }

  // Must be declared before state_, because members are initialised in declaration order and
  // state_ takes this clock.
  ManualClock clock_;
  MessageSyncState state_{clock_};
};

// --- Paging --------------------------------------------------------------------------

class PageTest : public MessageCommandTest {
 protected:
  // Every row comes from "sender", belongs to login uid "me" and is marked sent; a nullopt send
  // time is stored as NULL.
  void store(const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& messages,
             const std::string& room = "r") {
    std::vector<repository::MessageRow> rows;
    for (const auto& [id, t] : messages) {
      repository::MessageRow row;
      row.model.id = id;
      row.model.uid = "sender";
      row.model.room_id = room;
      row.model.send_time = t;
      row.model.body = R"({"content":"x"})";
      row.model.login_uid = "me";
      row.model.send_status = "success";
      rows.push_back(row);
    }
    ASSERT_TRUE(repository::save_fetched_messages(rows, db()).ok());
  }

  // On failure the error is recorded and a null JSON is returned, so the assertions that follow
  // fail instead of crashing.
  json page(const std::string& cursor, std::uint32_t size, const std::string& room = "r") {
    model::CursorPageMessageParam p;
    p.room_id = room;
    p.base.page_size = size;
    p.base.cursor = cursor;
    auto r = run(run_page_msg(data_, p));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // The reply goes through write_json and is parsed back, so the checks see the exact keys and
    // values the shell would send.
    return r.ok() ? json::parse(shell::write_json(*r)) : json();
  }
  // Collects message.id in the order the page lists them.
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply["list"]) out.push_back(m["message"]["id"].get<std::string>());
    return out;
  }
};

// With ids 101, 102 and 103 sent at 3, 1 and 2, a page of 2 takes the two highest ids. It lists
// them by send time and hands on the lowest id as the cursor.
TEST_F(PageTest, PageIsListedBySendTimeWithTimeBlocks) {
  store({{"101", 3}, {"102", 1}, {"103", 2}});
  // 103 and 102 make the first page; 102, sent at 1, comes first, and its id becomes the cursor.
  auto first = page("", 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"102", "103"}));
  EXPECT_EQ(first["cursor"], "102");
  EXPECT_EQ(first["isLast"], false);
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["list"][0]["timeBlock"], 1);
  // 103 follows 102 by 1 ms, too close to open a new block.
  EXPECT_TRUE(first["list"][1]["timeBlock"].is_null());
  EXPECT_EQ(first["list"][0]["createId"], "102");

  // Only 101 is left after cursor 102, so the cursor is empty and isLast is true; total still
  // counts the whole room.
  auto second = page("102", 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"101"}));
  EXPECT_EQ(second["cursor"], "");
  EXPECT_EQ(second["isLast"], true);
  EXPECT_EQ(second["total"], 3);
  // The only message on a page opens a block, whatever page it is on.
  EXPECT_EQ(second["list"][0]["timeBlock"], 1);
  EXPECT_EQ(json::array({"cursor", "isLast", "list", "total"}).size(), second.size());
}

// Covers an empty room, a page size of 0, a room that fills exactly one page, and a message with
// no send time.
TEST_F(PageTest, PageEdges) {
  auto empty = page("", 20);
  EXPECT_EQ(empty, (json{{"cursor", ""}, {"isLast", true}, {"list", json::array()}, {"total", 0}}));

  store({{"1", 10}, {"2", 20}});
  // A page size of 0 lists nothing and ends paging at once, but total still reports both stored
  // messages.
  auto zero = page("", 0);
  EXPECT_TRUE(zero["list"].empty());
  EXPECT_EQ(zero["isLast"], true);
  EXPECT_EQ(zero["cursor"], "");
  EXPECT_EQ(zero["total"], 2);

  // Exactly pageSize messages: a cursor, then an empty last page.
  auto full_page = page("", 2);
  EXPECT_EQ(full_page["isLast"], false);
  EXPECT_EQ(full_page["cursor"], "1");
  auto after = page("1", 2);
  EXPECT_TRUE(after["list"].empty());
  EXPECT_EQ(after["isLast"], true);

  // Looks for an index built on the integer value of id in the stored schema.
  auto index = db().query_one(
      "SELECT 1 FROM sqlite_master WHERE type = 'index' AND sql LIKE '%CAST(id AS INTEGER)%'");
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->has_value());  // paging reads a page in id order through its own index

  // A message without a send time comes first and opens a block.
  store({{"3", std::nullopt}});
  auto with_untimed = page("", 5);
  EXPECT_EQ(ids(with_untimed), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(with_untimed["list"][0]["timeBlock"], 1);
}

// Ids are compared as integers, not as text: 100 > 11 > 10 > 9 > 8. The first page is 100 and 11,
// listed by send time as 11 (4) then 100 (5); then 10 and 9; then 8. As text, "9" would rank above
// "100".
TEST_F(PageTest, IdsOfDifferentLengthsPageByValue) {
  store({{"8", 1}, {"9", 2}, {"10", 3}, {"11", 4}, {"100", 5}});
  // A message in another room must not show up in these pages or in total.
  store({{"12", 6}}, "other-room");
  auto first = page("", 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"11", "100"}));
  auto second = page(first["cursor"], 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"9", "10"}));
  auto third = page(second["cursor"], 2);
  EXPECT_EQ(ids(third), (std::vector<std::string>{"8"}));
  EXPECT_EQ(third["isLast"], true);
  EXPECT_EQ(third["total"], 5);
}

// For each page size, follows the cursors to the end and checks every id comes out once, in the
// ranking order. 12 and 012 both read as 12, so their text breaks the tie and 12 ranks higher.
TEST_F(PageTest, IdsThatTieAsIntegersArePagedExactlyOnce) {
  // Highest integer value first, ties by id text: beyond 64 bits every id reads as the
  // largest integer, and ids that are not numbers read as 0.
  const std::vector<std::string> order = {"99999999999999999999",
                                          "9223372036854775807",
                                          "18446744073709551616",
                                          "12",
                                          "012",
                                          "7",
                                          "x",
                                          "abc",
                                          "0",
                                          "-3"};
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> messages;
  // Send times count down from 10 to 1, so a message ranked higher is also sent later.
  for (std::size_t i = 0; i < order.size(); ++i)
    messages.emplace_back(order[i], static_cast<std::int64_t>(order.size() - i));
  store(messages);

  for (std::uint32_t size : {1u, 2u, 3u}) {
    SCOPED_TRACE("pageSize " + std::to_string(size));
    std::vector<std::string> seen;
    std::string cursor;
    // Page size 1 needs 11 pages: ten single pages, then the empty last page that follows a full
    // one. This bound allows exactly that, and stops a cursor that never ends from looping
    // forever.
    for (std::size_t pages = 0; pages <= order.size(); ++pages) {
      auto p = page(cursor, size);
      auto got = ids(p);
      // A page lists its messages by send time: oldest, that is lowest in the order, first.
      seen.insert(seen.end(), got.rbegin(), got.rend());
      if (p["isLast"] == true) break;
      cursor = p["cursor"].get<std::string>();
    }
    EXPECT_EQ(seen, order);
  }
}

// Messages at 0, 600,000 and 600,001: the page holds 2 and 3. Message 2 opens a block as the first
// of its page. Message 3, 1 ms later, does not.
TEST_F(PageTest, RoomWideTimeBlocksAndStoredThumbnails) {
  store({{"1", 0}, {"2", 600'000}, {"3", 600'001}});
  // The stored thumbnail path is written into the body of message 3 when the page is built.
  ASSERT_TRUE(repository::update_thumbnail_path(db(), "3", "me", std::string("/t/3.png")).ok());
  auto p = page("", 2);
  ASSERT_EQ(ids(p), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(p["list"][0]["timeBlock"], 1);  // first of the page, whatever came before
  EXPECT_TRUE(p["list"][1]["timeBlock"].is_null());
  EXPECT_EQ(p["list"][1]["message"]["body"]["thumbnailPath"], "/t/3.png");
}

// Compares the written text, so the key order counts as well as the values. One message with page
// size 1 fills the page, which gives cursor "7" and isLast false.
TEST_F(PageTest, ReplyIsWrittenInDeclaredKeyOrder) {
  store({{"7", 1'700'000'000'000}});
  model::CursorPageMessageParam p;
  p.room_id = "r";
  p.base.page_size = 1;
  auto r = run(run_page_msg(data_, p));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(shell::write_json(*r),
            R"({"cursor":"7","isLast":false,"list":[{"createId":"7","createTime":1700000000000,)"
            R"("updateId":null,"updateTime":null,"fromUser":{"uid":"sender","nickname":null},)"
            R"("message":{"id":"7","roomId":"r","type":null,"body":{"content":"x"},)"
            R"("messageMarks":null,"sendTime":1700000000000},"oldMsgId":null,"timeBlock":1}],)"
            R"("total":1})");
}

// Reading a page ahead (as a large synchronisation does at its end) leaves every later page as
// it would have been, and its failures stay silent: the page request that follows reports.
TEST_F(PageTest, ReadingAPageAheadChangesNothing) {
  // The replies are recorded before any page is read ahead, so later pages can be compared with
  // them exactly.
  store({{"101", 3}, {"102", 1}, {"103", 2}});
  store({{"201", 5}}, "other");
  const auto first = page("", 2);
  const auto next = page("102", 2);
  const auto other = page("", 20, "other");
  testing::LogCapture logs;
  // Includes a room that has no messages at all.
  for (const char* room : {"r", "other", "no-such-room"}) prime_page_reads(db(), "me", room);
  EXPECT_EQ(page("", 2), first);
  EXPECT_EQ(page("102", 2), next);
  EXPECT_EQ(page("", 20, "other"), other);

  // With the table gone, reading a page ahead must still write no log line.
  ASSERT_TRUE(db().execute("DROP TABLE im_message").ok());
  prime_page_reads(db(), "me", "r");
  EXPECT_TRUE(logs.lines().empty());
}

// --- Fetching and synchronisation --------------------------------------------------------

TEST_F(MessageCommandTest, FetchComputesTimeBlocksPerRoomAndClearsInit) {
  // Room a: message 1 at 0 is first in its room and gets 1. Message 2 follows 600,000 ms later and
  // stores 600,000. Message 3 follows 599,999 ms later and gets none. Room b measures from its
  // stored 1000: message 4 stores 600,000 and message 5 gets none.
  add_user("me");
  // Room b already holds a message at 1000; room a holds none.
  ASSERT_TRUE(
      repository::save_fetched_messages(
          {message_resp_to_row(
              *zephyn::json::decode<model::MessageResp>(message_record("50", "b", 1000)), "me")},
          db())
          .ok());
  // The records arrive out of send-time order, so the blocks above depend on sorting each room by
  // time first.
  testing::serve_message_list(backend_, json::array({
                                            message_record("3", "a", 1'199'999),
                                            message_record("1", "a", 0),
                                            message_record("4", "b", 1000 + 600'000),
                                            message_record("2", "a", 600'000),
                                            message_record("5", "b", 1000 + 600'001),
                                            message_record("6", nullptr, 5),
                                            message_record("7", "c", nullptr),
                                        }));
  testing::LogCapture logs;
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(time_block("1"), 1);
  EXPECT_EQ(time_block("2"), 600'000);
  EXPECT_EQ(time_block("3"), std::nullopt);
  EXPECT_EQ(time_block("4"), 600'000);
  EXPECT_EQ(time_block("5"), std::nullopt);
  EXPECT_EQ(time_block("6"), std::nullopt);
  EXPECT_EQ(time_block("7"), std::nullopt);
  // Seven fetched messages plus the one stored beforehand.
  EXPECT_EQ(count(), 8);
  EXPECT_EQ(is_init("me"), false);
  EXPECT_EQ(logs.count(logging::Level::Info,
                       "User me needs initialization, starting to fetch all messages"),
            1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Messages saved to database successfully"), 1u);
  auto requests = backend_.requests_to(testing::kMessageListPath);
  ASSERT_EQ(requests.size(), 1u);
  // The request body asks for async when the parameter leaves that unset; the token comes from the
  // signed-in credentials.
  EXPECT_EQ(json::parse(requests[0].body), (json{{"async", true}}));
  EXPECT_EQ(requests[0].header("token"), "tok");
}

// A record without a room keeps the timeBlock the backend sent. Message 8 is first in room a, so
// it gets 1; message 9, at the same time, gets none.
TEST_F(MessageCommandTest, RecordsWithoutRoomOrTimeKeepTheBackendsBlock) {
  add_user("me");
  auto no_room = message_record("6", nullptr, 5);
  no_room["timeBlock"] = 77;
  auto again = message_record("8", "a", 5);
  testing::serve_message_list(backend_, json::array({no_room, again, message_record("9", "a", 5)}));
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(time_block("6"), 77);
  EXPECT_EQ(time_block("8"), 1);
  EXPECT_EQ(time_block("9"), std::nullopt);  // same time as the one before it
}

// The second run measures message 1 from its own stored copy. The gap of 0 clears its block, and
// the row is rewritten, not added.
TEST_F(MessageCommandTest, RefetchedNewestMessageGetsNoBlock) {
  add_user("me");
  testing::serve_message_list(backend_, json::array({message_record("1", "a", 1000)}));
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(time_block("1"), 1);
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(time_block("1"), std::nullopt);  // gap 0 to its own stored copy
  EXPECT_EQ(count(), 1);
}

// An unset or true async choice sends {"async":true}; false sends an empty object.
TEST_F(MessageCommandTest, RequestBodyFollowsAsyncData) {
  add_user("me", false);
  testing::serve_message_list(backend_, json::array());
  struct Case {
    std::optional<bool> async_data;
    json body;
  };
  const Case cases[] = {
      {std::nullopt, {{"async", true}}}, {true, {{"async", true}}}, {false, json::object()}};
  for (const auto& c : cases) {
    backend_.clear_requests();
    ASSERT_TRUE(sync(SyncMessagesParam{c.async_data, true, std::nullopt}).ok());
    auto requests = backend_.requests_to(testing::kMessageListPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body), c.body);
  }
}

// A null data field stores nothing and leaves the user uninitialised; an empty list counts as a
// completed fetch and clears the flag.
TEST_F(MessageCommandTest, ReplyWithoutDataStoresNothingAndEmptyListClearsInit) {
  add_user("me");
  testing::serve_message_list(backend_, nullptr);
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(is_init("me"), true);
  EXPECT_EQ(count(), 0);

  testing::serve_message_list(backend_, json::array());
  testing::LogCapture logs;
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(is_init("me"), false);
  EXPECT_TRUE(logs.contains("Messages saved to database successfully"));
}

// The trigger rejects one record, which the error places in batch 3. The batches before it are
// rolled back too, so nothing is stored and is_init stays set.
TEST_F(MessageCommandTest, InitIsClearedOnlyWhenTheWholeFetchCommits) {
  add_user("me");
  ASSERT_TRUE(db().execute("CREATE TRIGGER refuse BEFORE INSERT ON im_message WHEN NEW.id = '120' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  testing::serve_message_list(backend_, testing::generate_message_list({.count = 120, .rooms = 3}));
  testing::LogCapture logs;
  auto r = sync();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 checks only the prefix; the database's own message follows it.
  EXPECT_EQ(r.error().text().rfind(
                "Failed to process batch 3 of messages: Failed to batch insert messages: ", 0),
            0u)
      << r.error();
  EXPECT_EQ(count(), 0);  // the first two chunks are rolled back too
  EXPECT_EQ(is_init("me"), true);
  EXPECT_EQ(
      logs.count(logging::Level::Error, "Failed to save messages to database, detailed error: "),
      1u);
  EXPECT_EQ(
      logs.count(logging::Level::Error, "Failed to fetch all messages: Failed to process batch 3"),
      1u);

  // A failed run starts no cooldown: the next call fetches again and succeeds.
  ASSERT_TRUE(db().execute("DROP TRIGGER refuse").ok());
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(count(), 120);
  EXPECT_EQ(is_init("me"), false);
}

// A 401 ends with the client's fixed sign-in text; a 500 passes the backend's message through; a
// data object where a list belongs fails to decode. Each error is logged once under the same
// prefix.
TEST_F(MessageCommandTest, RequestFailuresEndTheRunWithTheirText) {
  add_user("me", false);
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const Case cases[] = {
      {ScriptedReply::envelope(401, std::nullopt, std::string("expired")), "请重新登录"},
      {ScriptedReply::envelope(500, std::nullopt, std::string("后端错误")), "后端错误"},
      {ScriptedReply::envelope(200, json{{"not", "a list"}}),
       "network_error: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    backend_.on("POST", testing::kMessageListPath, c.reply);
    testing::LogCapture logs;
    auto r = sync();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(logs.count(logging::Level::Error, "Failed to update offline messages: " + c.error),
              1u);
  }
}

// A record that cannot be decoded fails the whole run with the decode error, wherever it sits in
// the list. Nothing is stored, is_init stays set, and no save error is logged.
TEST_F(MessageCommandTest, AnUndecodableRecordFailsTheWholeRun) {
  add_user("me");
  const std::string good = testing::generate_message_list({.count = 120, .rooms = 3}).dump();
  // The closing bracket is cut off so more records can be appended to the valid list.
  const std::string list_head = good.substr(0, good.size() - 1);  // without the closing ']'
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"a key repeated in the first record",
       R"([{"fromUser":{"uid":"s"},"message":{"id":"1","id":"2"}}])"},
      // Sent last, it is read only after two chunks have been stored: they are rolled back.
      {"a record of the last chunk",
       list_head +
           R"(,{"fromUser":{"uid":"s"},"message":{"id":"x","sendTime":9999999999999,"type":"late"}}])"},
      {"a record that is not an object", list_head + ",7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.on("POST", testing::kMessageListPath,
                ScriptedReply::text(R"({"code":200,"data":)" + c.data + "}"));
    testing::LogCapture logs;
    auto r = sync(full());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "network_error: error decoding response body");
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(is_init("me"), true);
    EXPECT_FALSE(logs.contains("Failed to save messages to database"));
  }
}

// Each user has a separate 10,000 ms cooldown that starts after a fetch, and a full run ignores
// it.
TEST_F(MessageCommandTest, CooldownIsPerUserAndStartsAfterAFetch) {
  add_user("me", false);
  testing::serve_message_list(backend_, json::array());
  auto fetches = [&] { return backend_.requests_to(testing::kMessageListPath).size(); };

  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fetches(), 1u);

  // Another user's first run is not held back by this one (as after a switch of user).
  add_user("other");
  {
    // Runs the synchronisation for "other" directly; the braces release the client lock before the
    // runs that follow.
    auto client = data_.request_client->lock_blocking();
    ASSERT_TRUE(run(check_init_and_sync_messages_in(state_, "other", *client, *data_.credentials,
                                                    db(), true, false))
                    .ok());
  }
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(is_init("other"), false);
  backend_.clear_requests();
  ASSERT_EQ(fetches(), 0u);
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fetches(), 0u);  // "me" is still within its cooldown
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(fetches(), 1u);

  // 9,999 ms after the first run is still inside the cooldown; the log reports both the stored
  // time and the current one.
  clock_.advance(std::chrono::milliseconds(9'999));
  testing::LogCapture logs;
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fetches(), 1u);
  // The clock was advanced only once, so subtracting 9,999 gives the time of the first run.
  const auto start = clock_.now_millis() - 9'999;
  EXPECT_TRUE(logs.contains(fmt::format(
      "Skip message sync due to cooldown (last={}ms, now={}ms, uid=me)", start, start + 9'999)));

  ASSERT_TRUE(sync(full()).ok());  // a full sync ignores the cooldown
  EXPECT_EQ(fetches(), 2u);

  clock_.advance(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fetches(), 3u);

  // Setting the clock back holds runs back until it has passed the stored time again.
  clock_.set_millis(clock_.now_millis() - 60'000);
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fetches(), 3u);
}

// A run whose uid has no user row sends nothing and starts no cooldown, so a sign-in right after
// it still fetches.
TEST_F(MessageCommandTest, RunWithoutUserRowFetchesNothingAndStartsNoCooldown) {
  testing::serve_message_list(backend_, json::array());
  // Before anyone signs in: the empty uid has no row.
  data_.user_session->lock_blocking()->uid = "";
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(backend_.request_count(), 0u);

  // The sign-in right after still gets its first synchronisation, as does another user's.
  auto client = data_.request_client->lock_blocking();
  const auto& conn = db();
  ASSERT_TRUE(repository::insert_user(conn, "me").ok());
  auto r = run(check_init_and_sync_messages_in(state_, "me", *client, *data_.credentials, conn,
                                               true, false));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(backend_.request_count(), 1u);
  EXPECT_EQ(is_init("me"), false);
}

// While another holder owns the permit, a run, even a full one, logs a skip and returns success
// without a request. The skip starts no cooldown.
TEST_F(MessageCommandTest, ARunInProgressMakesOthersSkip) {
  add_user("me");
  auto held = state_.permit().try_acquire();
  ASSERT_TRUE(held.has_value());
  testing::LogCapture logs;
  ASSERT_TRUE(sync(full()).ok());
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_TRUE(logs.contains("Skip message sync because another sync is in progress, uid=me"));
  held->release();

  testing::serve_message_list(backend_, json::array());
  ASSERT_TRUE(sync().ok());  // the skip started no cooldown
  EXPECT_EQ(backend_.request_count(), 1u);
  // The permit is back to its single unit once the run ends.
  EXPECT_EQ(state_.permit().available(), 1u);
}

// Asking for another user's messages fails with InvalidArgument before any request, and leaves
// that user's flag alone. Naming the signed-in user, or passing an empty uid, runs normally.
TEST_F(MessageCommandTest, AnotherUsersIdIsRefused) {
  add_user("other");
  testing::serve_message_list(backend_, json::array());
  auto r = sync(SyncMessagesParam{std::nullopt, std::nullopt, std::string("other")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Cannot synchronise messages of user other: not the signed-in user");
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_EQ(is_init("other"), true);

  add_user("me");
  ASSERT_TRUE(sync(SyncMessagesParam{std::nullopt, std::nullopt, std::string("me")}).ok());
  ASSERT_TRUE(sync(SyncMessagesParam{std::nullopt, true, std::string("")})
                  .ok());  // empty: the signed-in user
  EXPECT_EQ(backend_.request_count(), 2u);
}

// The enqueued 406 answers the first list request, which triggers a token refresh. The renewed
// pair is then saved in the user's row; "tok2" and "ref2" are each 4 characters long, as the log
// reports.
TEST_F(MessageCommandTest, RenewedTokensAreStoredForTheUser) {
  add_user("me");
  data_.credentials->install("", "tok", "ref");
  backend_.enqueue("POST", testing::kMessageListPath, ScriptedReply::envelope(406));
  backend_.on("POST", "/oauth/anyTenant/refresh",
              ScriptedReply::envelope(200, json{{"token", "tok2"}, {"refreshToken", "ref2"}}));
  testing::serve_message_list(backend_, json::array());
  testing::LogCapture logs;
  ASSERT_TRUE(sync().ok());
  auto user = repository::find_user_by_id(db(), "me");
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->token, "tok2");
  EXPECT_EQ((*user)->refresh_token, "ref2");
  EXPECT_TRUE(logs.contains(
      "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: me, token_len: 4, refresh_len: 4"));
}

}  // namespace
}  // namespace zephyn::command
