// The chat-history search and the debugging statistics over one stored room: which messages a
// search finds and in which order, how pages are cut, and the exact text of both replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "command/chat_history_command.h"
#include "entity/src/row_reader.h"
#include "message/signed_in_app.h"
#include "message_store/history_page.h"
#include "repository/chat_history_repository.h"
#include "repository/im_message_repository.h"
#include "shell/ipc.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using nlohmann::json;

// Fixture shared by the search and statistics tests. It seeds im_message with raw SQL and runs the
// commands against the signed-in app's db() and data_. Searches are made as owner "me", so rows
// stored for another login_uid serve only to check the owner condition.
class ChatHistoryTest : public testing::SignedInApp {
 protected:
  // The ASSERT only leaves this helper, not the calling test, so a failed statement shows its SQL
  // and the test goes on to fail at its own checks.
  void exec(const std::string& sql) { ASSERT_TRUE(db().execute(sql).ok()) << sql; }

  // id, type (SQL), body (SQL), send time (SQL), room, owner.
  void store(const std::string& id, const std::string& type, const std::string& body,
             const std::string& send_time, const std::string& room = "r",
             const std::string& login_uid = "me") {
    // type, body and send_time are pasted in as SQL expressions, not quoted, so callers pass
    // "NULL", "'text'" or an expression such as one built with char(1). id, room and login_uid are
    // quoted here. Every row has sender uid "sender", nickname "Nick" and status success.
    exec(
        "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
        "login_uid, send_status) VALUES ('" +
        id + "', 'sender', 'Nick', '" + room + "', " + send_time + ", " + type + ", " + body +
        ", '" + login_uid + "', 'success')");
  }

  // The room every search case reads.
  void store_room() {
    // Send times are picked so newest-first gives 8,7,5,4,3,2,1, with row 6 (NULL time) placed
    // last. Per the expected results, the image class takes types 3 and 6 and the file class takes
    // type 4.
    store("1", "1", R"('{"content":"Hello World"}')", "1000");
    store("2", "3", R"('{"url":"https://x/a.png","fileName":"a.png"}')", "2000");
    store("3", "6", R"('{"content":"video","url":"v.mp4"}')", "3000");
    store("4", "4", R"('{"fileName":"report.pdf"}')", "4000");
    // This body is not JSON, yet keyword "hello" still finds it, because the keyword is matched
    // against the whole lower-cased body.
    store("5", "1", "'plain hello'", "5000");  // a recall may leave any text
    // "axb" is the only body where "a_b" matches with _ as a single-character wildcard, and the
    // only row with no send time.
    store("6", "1", R"('{"content":"axb"}')", "NULL");
    // With a NULL type the row appears in unfiltered searches, but no class filter selects it.
    store("7", "NULL", R"('{"content":"typeless"}')", "6000");
    // The upper-case word is in a title, not in content, so only the lower-cased whole-body match
    // finds it.
    store("8", "1", R"('{"title":"HELLO upper"}')", "7000");
    // Rows 9 and 10 both contain "hello" but belong to another owner and another room. No case
    // expects them, which checks both conditions.
    store("9", "1", R"('{"content":"hello"}')", "1500", "r", "other");
    store("10", "1", R"('{"content":"hello"}')", "1500", "r2");
  }

  // The default size of 20 is larger than the 8 rows room "r" holds for "me", so the default page
  // lists the whole room.
  static model::ChatHistoryQueryParam param(std::uint32_t page = 1, std::uint32_t size = 20) {
    model::ChatHistoryQueryParam p;
    p.room_id = "r";
    p.pagination = {page, size};
    return p;
  }

  // The command runs against the fixture's shared data_ through the fixture's run, the same path
  // the statistics test uses.
  CommandResult query(const model::ChatHistoryQueryParam& p) {
    return run(run_query_chat_history(data_, p));
  }

  // Ids of the page, then "more" when hasMore is true.
  std::vector<std::string> ids(const model::ChatHistoryQueryParam& p) {
    // A failed command becomes a single "error: ..." entry, so the comparison with the expected
    // ids shows the error text.
    auto r = query(p);
    if (!r.ok()) return {"error: " + r.error()};
    auto reply = json::parse(shell::write_json(*r));
    std::vector<std::string> out;
    for (const auto& m : reply["messages"]) out.push_back(m["message"]["id"].get<std::string>());
    if (reply["hasMore"] == true) out.push_back("more");
    // currentPage echoes the requested number unchanged. A page-0 request is served as the first
    // page but still replies with currentPage 0.
    EXPECT_EQ(reply["currentPage"], p.pagination.page);
    return out;
  }
};

using Ids = std::vector<std::string>;

// Paging works on the 8-row newest-first order. Page 3 of size 3 starts at offset 6 and gets rows
// 1 and 6, with no "more" because it is short. Page 2 of size 4 gets the last four rows and still
// reports "more", because a full page sets hasMore. For 65537 x 65536, the offset 2^32 would wrap
// to 0 in 32 bits. The last case overflows even a signed 64-bit product, and both must give an
// empty page.
TEST_F(ChatHistoryTest, SearchCases) {
  store_room();
  // Starts from the default query and applies one change, so each case differs from "everything"
  // only in what it names.
  auto with = [](auto change) {
    auto p = param();
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    model::ChatHistoryQueryParam p;
    Ids expected;
  } cases[] = {
      {"everything, newest first, untimed last", param(), {"8", "7", "5", "4", "3", "2", "1", "6"}},
      {"images", with([](auto& p) { p.message_type = "image"; }), {"3", "2"}},
      {"files", with([](auto& p) { p.message_type = "file"; }), {"4"}},
      {"class names are case-sensitive",
       with([](auto& p) { p.message_type = "Image"; }),
       {"8", "7", "5", "4", "3", "2", "1", "6"}},
      {"asc",
       with([](auto& p) { p.sort_order = "asc"; }),
       {"6", "1", "2", "3", "4", "5", "7", "8"}},
      {"ASC is not asc",
       with([](auto& p) { p.sort_order = "ASC"; }),
       {"8", "7", "5", "4", "3", "2", "1", "6"}},
      // content ignores ASCII case; the whole body, lower-cased, also finds a non-JSON body
      // and another field.
      {"keyword", with([](auto& p) { p.search_keyword = "hello"; }), {"8", "5", "1"}},
      {"keyword in capitals", with([](auto& p) { p.search_keyword = "HELLO"; }), {"8", "5", "1"}},
      {"keyword trimmed of Unicode blanks",
       with([](auto& p) { p.search_keyword = "\u3000 hello\u00a0\n"; }),
       {"8", "5", "1"}},
      {"blank keyword: no condition",
       with([](auto& p) { p.search_keyword = " \u2003 "; }),
       {"8", "7", "5", "4", "3", "2", "1", "6"}},
      {"_ is a wildcard", with([](auto& p) { p.search_keyword = "a_b"; }), {"6"}},
      {"% is a wildcard", with([](auto& p) { p.search_keyword = "rep%pdf"; }), {"4"}},
      {"a key matches through the whole body",
       with([](auto& p) { p.search_keyword = "content"; }),
       {"7", "3", "1", "6"}},
      {"url", with([](auto& p) { p.search_keyword = "v.mp4"; }), {"3"}},
      {"dates inclusive, untimed left out",
       with([](auto& p) {
         // Both bounds are inclusive: the rows at 2000 and 4000 stay, giving 4, 3, 2. Row 6 has no
         // send time, so any bound excludes it.
         p.date_range = model::DateRange{2000, 4000};
       }),
       {"4", "3", "2"}},
      {"start only",
       with([](auto& p) {
         // With an open end, the search keeps rows at 6000 and later: row 7 (6000) and row 8
         // (7000).
         p.date_range = model::DateRange{6000, std::nullopt};
       }),
       {"8", "7"}},
      {"end only",
       with([](auto& p) {
         // The end bound alone keeps row 1 (1000). The untimed row 6 is still left out.
         p.date_range = model::DateRange{std::nullopt, 1000};
       }),
       {"1"}},
      {"untyped left out by a class, all filters together",
       with([](auto& p) {
         // All four filters apply together. Row 2 is the only image whose body contains "png", and
         // its 2000 lies inside the range.
         p.message_type = "image";
         p.search_keyword = "png";
         p.sort_order = "asc";
         p.date_range = model::DateRange{1000, 7000};
       }),
       {"2"}},
      // Pages: page 0 is page 1; a full page says there may be more.
      {"page 0", param(0, 3), {"8", "7", "5", "more"}},
      {"page 1", param(1, 3), {"8", "7", "5", "more"}},
      {"last page", param(3, 3), {"1", "6"}},
      {"exactly full last page", param(2, 4), {"3", "2", "1", "6", "more"}},
      {"after it", param(3, 4), {}},
      {"pageSize 0", param(1, 0), {}},
      // 64-bit offsets: 65536 x 65536 is past the end, not page 1 again.
      {"offset past u32", param(65537, 65536), {}},
      {"offset past INT64_MAX", param(4294967295u, 4294967295u), {}},
  };
  // The case name follows a failure, so a mismatch says which case broke.
  for (const auto& c : cases) EXPECT_EQ(ids(c.p), c.expected) << c.name;
}

// é takes two bytes in UTF-8, so 200 of them are 400 bytes. Because the limit counts characters
// after trimming, the padded 200-é keyword is accepted and finds nothing. 201 é are rejected with
// the invalid-args message.
TEST_F(ChatHistoryTest, KeywordLength) {
  store("1", "1", R"('{"content":"x"}')", "1");
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  auto p = param();
  p.search_keyword = " " + e200 + " ";  // counted in characters, after trimming
  // The search is accepted. It returns no ids because the only body holds "x".
  EXPECT_EQ(ids(p), Ids{});
  p.search_keyword = e200 + "é";
  EXPECT_EQ(ids(p),
            Ids{"error: invalid args `param` for command `query_chat_history`: searchKeyword is "
                "longer than 200 characters"});
}

// 1001 rows in room "big" get send times 0..1000 and ids 100+i. An ascending page of 1000 stops at
// i=999, which is id 1099, and hasMore is true because the page is full.
TEST_F(ChatHistoryTest, APageOfAThousand) {
  for (int i = 0; i < 1001; ++i) {
    store(std::to_string(100 + i), "3", R"('{"url":"u"}')", std::to_string(i), "big");
  }
  // Row "100" has send time 0, so it comes first ascending. Its stored thumbnail path is expected
  // inside the body as thumbnailPath.
  ASSERT_TRUE(repository::update_thumbnail_path(db(), "100", "me", std::string("/t.png")).ok());
  auto p = param(1, 1000);
  p.room_id = "big";
  p.sort_order = "asc";
  auto r = query(p);
  ASSERT_TRUE(r.ok()) << r.error();
  auto reply = json::parse(shell::write_json(*r));
  ASSERT_EQ(reply["messages"].size(), 1000u);
  EXPECT_EQ(reply["hasMore"], true);
  EXPECT_EQ(reply["messages"][0]["message"]["body"]["thumbnailPath"], "/t.png");
  EXPECT_EQ(reply["messages"][999]["message"]["id"], "1099");
}

// Only row 4 is a file, yet hasMore is true: the page size of 1 is filled, and a full page is all
// hasMore looks at.
TEST_F(ChatHistoryTest, ReplyTextAndFailure) {
  store_room();
  // The thumbnail column is merged into the reply body as "thumbnailPath" next to the stored
  // fileName.
  ASSERT_TRUE(repository::update_thumbnail_path(db(), "4", "me", std::string("/t/4.png")).ok());
  auto p = param(1, 1);
  p.message_type = "file";
  auto r = query(p);
  ASSERT_TRUE(r.ok()) << r.error();
  // The exact text fixes key order and explicit nulls. createId and createTime repeat the message
  // id and send time, and fromUser holds the sender's uid and nickname.
  EXPECT_EQ(shell::write_json(*r),
            R"({"messages":[{"createId":"4","createTime":4000,"updateId":null,"updateTime":null,)"
            R"("fromUser":{"uid":"sender","nickname":"Nick"},"message":{"id":"4","roomId":"r",)"
            R"("type":4,"body":{"fileName":"report.pdf","thumbnailPath":"/t/4.png"},)"
            R"("messageMarks":null,"sendTime":4000},"oldMsgId":null,"timeBlock":null}],)"
            R"("hasMore":true,"currentPage":1})");

  // Renaming the table makes every later select fail. Nothing renames it back, so this must come
  // after the successful query.
  exec("ALTER TABLE im_message RENAME TO gone");
  auto failed = query(param());
  ASSERT_FALSE(failed.ok());
  // rfind(prefix, 0) == 0 is a starts-with test. The text after the prefix is not fixed.
  EXPECT_EQ(failed.error().rfind("查询聊天历史记录失败: ", 0), 0u) << failed.error();

  // The repository's failures keep SQLite's result code behind their own text.
  repository::ChatHistoryQuery q;
  q.login_uid = "me";
  q.room_id = "r";
  q.limit = 20;
  // The repository is called directly with owner "me", room "r" and a limit of 20, with no
  // filters. It returns an error value rather than text, so the SQLite code can be checked.
  auto page = repository::query_chat_history(db(), q);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().db_primary_code(), 1);  // SQLITE_ERROR: no such table
  // The statistics query fails with its own prefix, but carries the same primary code.
  auto stats = repository::message_stats(db(), "me");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().text().rfind("查询总消息数失败: ", 0), 0u) << stats.error().text();
  EXPECT_EQ(stats.error().db_primary_code(), 1);
}

// The quick start reads the page on the blocking side under the read lock it took: its reply is
// the body's, byte for byte, and the lock stays taken until the job is gone. It declines, taking
// nothing, whenever the body has something else to say or a lock is not free at once.
TEST_F(ChatHistoryTest, QuickStartAnswersAsTheBodyOrDeclines) {
  // Replies are compared as serialized text, or as "error: ..." on failure, so success and failure
  // compare the same way.
  store_room();
  auto text = [](const CommandResult& r) {
    return r.ok() ? shell::write_json(*r) : "error: " + r.error();
  };
  auto with = [](auto change) {
    auto p = param();
    change(p);
    return p;
  };
  // Requests the quick start is expected to take: the default page, a short last page, a type
  // filter, and a keyword that needs trimming with ascending order.
  const model::ChatHistoryQueryParam taken[] = {
      param(),
      param(3, 3),
      with([](auto& p) { p.message_type = "file"; }),
      with([](auto& p) {
        p.search_keyword = " hello ";
        p.sort_order = "asc";
      }),
  };
  for (const auto& p : taken) {
    // The job holds the read lock from here on, so the write lock cannot be taken until the job is
    // reset.
    auto job = start_query_chat_history(data_, p);
    ASSERT_TRUE(job) << p.pagination.page;
    EXPECT_FALSE(data_.db->try_write().has_value()) << "the read lock goes with the job";
    ASSERT_TRUE(job->before);  // the search's two records
    // Running the job's work must give exactly the text the ordinary command gives for the same
    // request.
    EXPECT_EQ(text(job->work(RecordsWritten())), text(query(p))) << p.pagination.page;
    // Destroying the job releases the read lock, so the loop's next request starts with both locks
    // free.
    job.reset();
    EXPECT_TRUE(data_.db->try_write().has_value());
  }

  // A decline counts only if no job is returned and both the write lock and the user session lock
  // can be taken at once afterwards, so a decline leaves no lock held.
  auto declined = [&](const model::ChatHistoryQueryParam& p) {
    auto job = start_query_chat_history(data_, p);
    return !job && data_.db->try_write() && data_.user_session->try_lock();
  };
  // Page size 0, an overflowing offset and a 201-character keyword are all expected to decline.
  EXPECT_TRUE(declined(param(1, 0)));
  EXPECT_TRUE(declined(param(4294967295u, 4294967295u)));
  EXPECT_TRUE(declined(with([](auto& p) { p.search_keyword = std::string(201, 'x'); })));
  {
    // While the session lock is held elsewhere, the quick start returns nothing instead of
    // waiting.
    auto session = data_.user_session->lock_blocking();
    EXPECT_FALSE(start_query_chat_history(data_, param()).has_value());
  }
  {
    // Likewise, a held write lock makes it decline at once.
    auto writing = data_.db->write_blocking();
    EXPECT_FALSE(start_query_chat_history(data_, param()).has_value());
  }
  EXPECT_TRUE(start_query_chat_history(data_, param()).has_value()) << "free again: taken";
}

// The quick start's work reads the page before its command's records are out, but waits for
// them before it logs: before a row's conversion is logged, and before the failure of its
// select is.
TEST_F(ChatHistoryTest, QuickStartWorkLogsOnlyOnceItsRecordsAreOut) {
  // The row's marks are not JSON, so converting it logs a parse failure.
  store("p1", "1", R"('{"content":"x"}')", "1");
  exec("UPDATE im_message SET message_marks = 'not JSON' WHERE id = 'p1'");
  const char* logged[] = {"Failed to parse message marks JSON for message p1",
                          "查询聊天历史记录失败: "};
  for (const char* line : logged) {
    // The second pass renames the table so the select fails. Comparing pointers works because line
    // is copied from the array's own elements.
    if (line == logged[1]) exec("ALTER TABLE im_message RENAME TO gone");
    testing::LogCapture logs;
    auto job = start_query_chat_history(data_, param());
    ASSERT_TRUE(job);
    // The records callback logs "records out", which marks in the capture when the records were
    // written. The work's result is not needed.
    static_cast<void>(job->work(RecordsWritten([] { logging::info("test", "records out"); })));
    // Returns the index of the first captured line containing the text, or -1 if none does.
    auto at = [&](std::string_view text) {
      const auto lines = logs.lines();
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
      return -1L;
    };
    EXPECT_EQ(at("records out"), 0) << line;
    EXPECT_GT(at(line), 0) << line;
  }
}

// The page written straight from the rows is the page through the records, byte for byte, over
// rows of every kind a room holds, and fails as that one does on a row the entity's reader
// refuses.
TEST_F(ChatHistoryTest, StraightPageIsThePageThroughRecords) {
  store_room();
  // id, type, body, then assignments to other columns (SQL).
  struct Stored {
    // set is nullptr when the row needs no extra UPDATE.
    const char* id;
    const char* type;
    std::string body;
    const char* set;
  };
  // A body of 40 opening brackets followed by 40 closing ones.
  const std::string deep = "'" + std::string(40, '[') + std::string(40, ']') + "'";
  // Each row stresses one column or body form: non-JSON, empty or NULL bodies, Unicode, escapes,
  // duplicate keys, large numbers, bad or empty marks, own versus column thumbnails, and type 255.
  const Stored odd[] = {
      {"o1", "1", R"('{"content":"plain x"}')", nullptr},
      {"o2", "1", "'recalled: not JSON'", nullptr},
      {"o3", "1", R"('{"content":"edited x"}')",
       R"(message_marks = '{"1":{"count":2,"userMarked":true}}')"},
      {"o4", "1", R"('{"content":"你好 é 😀 x"}')", nullptr},
      {"o5", "4", R"('{"url":"u","fileName":"f.pdf"}')", nullptr},
      {"o6", "1", R"('{ "content" : "spaced" }')", nullptr},
      {"o7", "1", "'[1,2,3]'", nullptr},
      {"o8", "1", R"('"just a string"')", nullptr},
      {"o9", "1", "'42'", nullptr},
      {"o10", "1", "''", nullptr},
      {"o11", "1", "'  \t '", nullptr},
      {"o12", "1", "NULL", nullptr},
      {"o13", "3", R"('{"fileName":"a.png"}')", "thumbnail_path = '/t/13.png'"},
      {"o14", "3", R"('"text body"')", "thumbnail_path = '/t/14.png'"},
      {"o15", "3", R"('{"thumbnailPath":"own"}')", "thumbnail_path = '/t/15.png'"},
      {"o16", "3", R"('{"thumbnailPath":""}')", "thumbnail_path = '/t/16.png'"},
      {"o17", "1", R"('{"content":"x"}')", "thumbnail_path = ''"},
      {"o18", "NULL", R"('{"size":1.50,"n":12345678901234567890,"e":1E2}')", nullptr},
      {"o19", "1", R"('{"a":1,"a":2}')", nullptr},
      {"o20", "1", R"('{"content":"line\nnext \"q\" \u00e9 \/ x"}')", nullptr},
      {"o21", "1", R"('{"content":"x"}')",
       "nickname = NULL, send_time = NULL, time_block = 600000"},
      {"o22", "1", R"('{"content":"x"}')", "message_marks = ''"},
      {"o23", "1", R"('{"content":"x"}')", "message_marks = 'not JSON'"},
      {"o24", "1", R"('{"content":"x"}')", "message_marks = '{}'"},
      {"o25", "1", deep, nullptr},
      {"o26", "1", "'null'", nullptr},
      {"o27", "6", "'{\"content\":\"' || char(1) || '\"}'", nullptr},
      {"o28", "255", R"('{"content":"x"}')", "create_time = 5, update_time = 6"},
  };
  // Send times rise from 10000 in array order, so an ascending search lists the rows of "odd" in
  // the order written here.
  int t = 10'000;
  for (const auto& row : odd) {
    store(row.id, row.type, row.body, std::to_string(t++), "odd");
    if (row.set)
      exec(std::string("UPDATE im_message SET ") + row.set + " WHERE id = '" + row.id + "'");
  }
  // d1 has a NULL nickname and time_block 1. It is the row whose exact text is checked below.
  store("d1", "1", R"('{"content":"hi"}')", "1", "me_sender");
  exec("UPDATE im_message SET nickname = NULL, time_block = 1 WHERE id = 'd1'");
  // Rooms with one row the entity's reader refuses, after a good one.
  const char* bad[][2] = {
      {"bad-body", "body = CAST(X'7B2263223A22FF227D' AS TEXT)"},
      {"bad-nickname", "nickname = CAST(X'FF' AS TEXT)"},
      {"bad-type", "message_type = 300"},
      {"bad-time", "send_time = 'soon'"},
      {"bad-marks", "message_marks = X'01'"},
      {"bad-path", "thumbnail_path = CAST(X'FF' AS TEXT)"},
      {"bad-status", "send_status = X'73'"},
  };
  for (const auto& [room, set] : bad) {
    const std::string id = std::string(room) + "-bad";
    store(std::string(room) + "-good", "1", R"('{"content":"x"}')", "2", room);
    store(id, "1", R"('{"content":"x"}')", "1", room);
    exec(std::string("UPDATE im_message SET ") + set + " WHERE id = '" + id + "'");
  }

  // Turns both page functions' results into comparable text, with errors prefixed by "error: ".
  auto text = [](const AppResult<std::string>& r) { return r ? *r : "error: " + r.error().text(); };
  // "nobody" has no rows, so every search on it checks the empty page.
  std::vector<std::string> rooms = {"odd", "r", "me_sender", "nobody"};
  for (const auto& b : bad) rooms.emplace_back(b[0]);
  // Each field maps to a ChatHistoryQuery field. The time bounds default to none.
  struct Search {
    const char* name;
    std::vector<std::uint8_t> types;
    std::optional<std::string> keyword;
    bool ascending;
    std::uint64_t offset;
    std::uint32_t limit;
    std::optional<std::int64_t> start_time = std::nullopt;
    std::optional<std::int64_t> end_time = std::nullopt;
  } searches[] = {
      {"all", {}, std::nullopt, false, 0, 50},
      {"asc", {}, std::nullopt, true, 0, 50},
      {"second page of 5", {}, std::nullopt, false, 5, 5},
      {"past the end", {}, std::nullopt, false, 100, 5},
      {"images", {3, 6}, std::nullopt, false, 0, 50},
      {"keyword", {}, std::string("x"), false, 0, 50},
      // Searches of the same shape as earlier ones with other values, and shapes told apart
      // only by how many values they bind or where: the select's text is kept per shape.
      {"one type", {1}, std::nullopt, false, 0, 50},
      {"three types", {1, 3, 6}, std::nullopt, false, 0, 50},
      {"other images", {1, 255}, std::nullopt, false, 0, 50},
      {"other keyword", {}, std::string("HI"), false, 0, 50},
      {"from", {}, std::nullopt, false, 0, 50, 2},
      {"until", {}, std::nullopt, false, 0, 50, std::nullopt, 2},
      {"window", {}, std::nullopt, true, 0, 50, 1, 10'000},
  };
  // Every room is crossed with every search, and the straight page is checked against the page
  // through records. Both are given page number 3.
  for (const auto& room : rooms) {
    for (const auto& s : searches) {
      repository::ChatHistoryQuery q;
      q.login_uid = "me";
      q.room_id = room;
      q.types = s.types;
      q.keyword = s.keyword;
      q.ascending = s.ascending;
      q.offset = s.offset;
      q.limit = s.limit;
      q.start_time = s.start_time;
      q.end_time = s.end_time;
      // The third argument is the page number echoed as currentPage, as the page-7 text below
      // shows.
      const auto expected = text(message_store::history_page_through_records(db(), q, 3));
      EXPECT_EQ(text(message_store::history_page_text(db(), q, 3)), expected)
          << room << ", " << s.name;
      // every_row holds when nothing narrows the room or skips rows. The "odd" room's 28 rows then
      // fit under the limit of 50.
      const bool every_row =
          s.offset == 0 && s.types.empty() && !s.keyword && !s.start_time && !s.end_time;
      if (room == "odd" && every_row) {
        // Every odd row must convert, however strange its body or columns.
        EXPECT_EQ(json::parse(expected)["messages"].size(), std::size(odd)) << s.name;
      }
      // Every bad room's unfiltered search must fail with the history prefix, whichever column was
      // refused.
      if (room.rfind("bad-", 0) == 0 && every_row) {
        EXPECT_EQ(expected.rfind("error: 查询聊天历史记录失败: ", 0), 0u) << expected;
      }
    }
  }

  // A row written straight, as the front end reads it.
  repository::ChatHistoryQuery q;
  // A limit of 1 is filled by d1 alone, so hasMore is true although the room has no other row.
  q.login_uid = "me";
  q.room_id = "me_sender";
  q.limit = 1;
  // A NULL nickname is written as null, and timeBlock shows the stored 1.
  EXPECT_EQ(text(message_store::history_page_text(db(), q, 7)),
            R"({"messages":[{"createId":"d1","createTime":1,"updateId":null,"updateTime":null,)"
            R"("fromUser":{"uid":"sender","nickname":null},"message":{"id":"d1",)"
            R"("roomId":"me_sender","type":1,"body":{"content":"hi"},"messageMarks":null,)"
            R"("sendTime":1},"oldMsgId":null,"timeBlock":1}],"hasMore":true,"currentPage":7})");

  // With the table gone, both ways of reading the page fail with the same text.
  exec("ALTER TABLE im_message RENAME TO gone");
  const auto failed = text(message_store::history_page_text(db(), q, 1));
  EXPECT_EQ(failed, text(message_store::history_page_through_records(db(), q, 1)));
  EXPECT_EQ(failed.rfind("error: 查询聊天历史记录失败: ", 0), 0u) << failed;
}

// The page is read before its command's records may be out: it calls `ahead_of_log` once the
// select has run, and logs nothing before (a row whose marks do not parse is logged as it is
// converted), nor when a row is refused or the select fails.
TEST_F(ChatHistoryTest, PageLogsOnlyAfterItsReadIsDone) {
  // In room "marks", p1's marks fail to parse. In room "refused", p2 has bad marks and sorts
  // first, while p3's nickname is refused.
  store("p1", "1", R"('{"content":"x"}')", "1", "marks");
  store("p2", "1", R"('{"content":"x"}')", "2", "refused");
  store("p3", "1", R"('{"content":"x"}')", "1", "refused");
  exec("UPDATE im_message SET message_marks = 'not JSON' WHERE id IN ('p1', 'p2')");
  exec("UPDATE im_message SET nickname = CAST(X'FF' AS TEXT) WHERE id = 'p3'");
  // read is whether the page succeeds. logged is a line that must appear after reading, or nullptr
  // when none is checked.
  struct Case {
    const char* room;
    bool read;
    const char* logged;  // what the page logs once read
  } cases[] = {{"marks", true, "Failed to parse message marks JSON for message p1"},
               {"refused", false, nullptr},
               {"gone", false, nullptr}};
  for (const auto& c : cases) {
    // "gone" is the last case, so the rename cannot affect the earlier rooms.
    if (std::string(c.room) == "gone") exec("ALTER TABLE im_message RENAME TO gone");
    testing::LogCapture logs;
    repository::ChatHistoryQuery q;
    q.login_uid = "me";
    q.room_id = c.room;
    q.limit = 20;
    std::vector<std::size_t> lines_at_call;
    // The callback records how many log lines were captured at the moment it is called.
    auto page = message_store::history_page_text(
        db(), q, 1, [&] { lines_at_call.push_back(logs.lines().size()); });
    // In every case, including a failed select, the callback is called exactly once with nothing
    // logged before it.
    EXPECT_EQ(lines_at_call, std::vector<std::size_t>{0}) << c.room;
    EXPECT_EQ(page.ok(), c.read) << c.room;
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.room;
    }
  }
}

// An empty option prints as None. A present string is quoted inside Some(...), with quote,
// backslash and newline written as escapes.
TEST(OptionText, IsWrittenAsTheLogsShowIt) {
  EXPECT_EQ(option_text(std::nullopt), "None");
  EXPECT_EQ(option_text(std::string("image")), R"(Some("image"))");
  EXPECT_EQ(option_text(std::string("a\"b\\c\n")), R"(Some("a\"b\\c\n"))");
}

// --- Statistics --------------------------------------------------------------------------

TEST_F(ChatHistoryTest, StatisticsReply) {
  // Runs the statistics command and gives its serialized reply, or "error: ..." on failure.
  auto stats = [&] {
    auto r = run(run_debug_message_stats(data_));
    return r.ok() ? shell::write_json(*r) : "error: " + r.error();
  };
  // An empty table gives only the total and an empty sample, with no per-type keys.
  EXPECT_EQ(stats(), R"({"sample_file_messages":[],"total_messages":0})");

  // The total of 8 leaves out row 9, which belongs to "other". Per-type keys appear only for 2,
  // 10, 4 and 6: type 11 and the NULL type count in the total alone.
  store("1", "2", R"('{"content":"a"}')", "1");
  store("2", "2", "NULL", "2");
  store("3", "10", R"('{"content":"b"}')", "3");
  store("4", "11", R"('{"content":"c"}')", "4");  // counted in the total only
  store("5", "NULL", R"('{"content":"d"}')", "5");
  store("6", "4", R"('{"fileName":"f.pdf"}')", "6");
  store("7", "6", R"('{"fileName":"   "}')", "NULL");
  store("8", "6", "NULL", "8");
  store("9", "4", R"('{"fileName":"other.pdf"}')", "9", "r", "other");
  // The samples are rows 8, 6 and 7, newest first with the untimed row last. A NULL body shows as
  // "null" with length 0. body_length is the body's byte count, 20 for the f.pdf body. A blank
  // fileName gives has_filename false.
  EXPECT_EQ(
      stats(),
      R"({"sample_file_messages":[)"
      R"({"body_content":"null","body_length":0,"has_filename":false,"id":"8","message_type":6,)"
      R"("nickname":"Nick","room_id":"r","send_time":8,"sender":"sender"},)"
      R"({"body_content":"{\"fileName\":\"f.pdf\"}","body_length":20,"has_filename":true,)"
      R"("id":"6","message_type":4,"nickname":"Nick","room_id":"r","send_time":6,"sender":"sender"},)"
      R"({"body_content":"{\"fileName\":\"   \"}","body_length":18,"has_filename":false,"id":"7",)"
      R"("message_type":6,"nickname":"Nick","room_id":"r","send_time":null,"sender":"sender"}],)"
      R"("total_messages":8,"type_10":1,"type_2":2,"type_4":1,"type_6":2})");
}

// Odd i gives type 4 and even i type 6. Of the seven timed file rows, the five newest (7..3) are
// sampled. The untimed file row and the type-1 row are not.
TEST_F(ChatHistoryTest, StatisticsSampleTheFiveNewestFileMessages) {
  for (int i = 1; i <= 7; ++i)
    store(std::to_string(i), i % 2 ? "4" : "6", "'{}'", std::to_string(i));
  store("untimed", "4", "'{}'", "NULL");
  store("text", "1", "'{}'", "100");
  auto r = run(run_debug_message_stats(data_));
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> sampled;
  for (const auto& s : (*r)["sample_file_messages"]) sampled.push_back(s["id"]);
  EXPECT_EQ(sampled, (std::vector<std::string>{"7", "6", "5", "4", "3"}));
}

// A body of up to 200 bytes is shown whole. A longer one is cut at the last character boundary
// within 200 bytes and "..." is appended. For example, 199 a's plus é make 201 bytes, so é is
// dropped.
TEST(BodyPreview, CutsAtACharacterBoundaryWithin200Bytes) {
  const std::string a200(200, 'a');
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {a200, a200},
      {a200 + "b", a200 + "..."},
      {std::string(199, 'a') + "é", std::string(199, 'a') + "..."},    // é spans bytes 200-201
      {std::string(198, 'a') + "€x", std::string(198, 'a') + "..."},   // € spans 199-201
      {std::string(197, 'a') + "€x", std::string(197, 'a') + "€..."},  // ends at byte 200
      {"", ""},
  };
  // The body's byte size follows a failure, which tells the cases apart.
  for (const auto& c : cases) EXPECT_EQ(body_preview(c.body), c.shown) << c.body.size();
}

}  // namespace
}  // namespace zephyn::command
