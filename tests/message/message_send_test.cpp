// Storing and sending messages on a real file against the fake backend: the save's retry of a
// locked database, the pending row of send_msg and its early reply, and what a delivery
// records on the row and posts on its channels for each answer of the backend.
#include "command/message_send.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "entity/src/row_reader.h"
#include "message/signed_in_app.h"
#include "message_store/message_rows.h"
#include "migration/src/lib.h"
#include "repository/hidden_messages.h"
#include "repository/im_user_repository.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using namespace message_store;
using configuration::DatabaseConnection;
using nlohmann::json;
using repository::MessageRow;
using testing::FakeBackend;
using testing::LogCapture;
using testing::ScriptedReply;
using Level = logging::Level;
using std::chrono::milliseconds;

// Every delivery posts to this path, and the tests count the requests made to it to see how many
// sends a delivery tried.
constexpr const char* kSendPath = "/im/chat/msg";
// The token renewal path, scripted to answer with tok2 and ref2; after the delivery cases the
// sender's stored user row is checked for exactly that pair.
constexpr const char* kRefreshPath = "/oauth/anyTenant/refresh";
// Fixed millisecond time. RecordingClock reports kT + 123, so a row time of kT + 123 was taken by
// send_msg, while kT comes from the rows and records the fixture builds itself.
constexpr std::int64_t kT = 1'700'000'000'000;
// Text that marks log records from the command's own target; a case expecting no error line
// asserts that no Error record contains it.
constexpr const char* kOwnTarget = "[zephyn_app_lib::command::message_command]";

// Channel messages as the page receives them: (channel, exact text), in arrival order.
class ChannelInbox {
 public:
  // Each call takes the next id from the shared state. Its callback stores the channel's name with
  // the exact JSON text made by shell::write_json, so tests compare strings, e.g. R"("m1")" for
  // the error channel.
  shell::Channel channel(std::string name) {
    auto state = state_;
    // The lambda holds its own reference to the shared state, so a channel handed to a command
    // stays valid even after the inbox that made it is gone.
    return shell::Channel(state->next_id++, [state, name](std::uint64_t, const json& message) {
      std::lock_guard lock(state->mu);
      state->messages.emplace_back(name, shell::write_json(message));
      state->cv.notify_all();
      return true;
    });
  }
  // Waits for the n-th message (10 s bound, so that a missing one fails instead of hanging).
  std::vector<std::pair<std::string, std::string>> wait(std::size_t n) {
    // The wait ends after 10 s even if fewer than n messages came; callers check the returned size
    // themselves.
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(10),
                        [&] { return state_->messages.size() >= n; });
    // Returns a copy taken under the lock, so the caller can read it while later messages keep
    // arriving.
    return state_->messages;
  }
  // With n = 0 the predicate holds at once, so this is an immediate snapshot and never waits.
  std::vector<std::pair<std::string, std::string>> messages() { return wait(0); }

 private:
  // Shared by the inbox and every channel callback it made. mu and cv guard messages, and the
  // notify in the callback wakes wait().
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> messages;
    std::uint64_t next_id = 1;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A clock whose sleeps end at once and are only recorded; its wall time stands still.
class RecordingClock final : public Clock {
 public:
  // A fixed wall time, so every time that send_msg takes for a pending row equals kT + 123, and a
  // test can see that one reading filled all three time columns.
  std::int64_t now_millis() const override { return kT + 123; }
  // The steady clock stays at the zero instant, so deadline - Instant{} in sleep_until is exactly
  // the back-off that was asked for, e.g. 80 and then 160.
  Instant now() const override { return Instant{}; }
  Awaitable<void> sleep_until(Instant deadline) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<milliseconds>(deadline - Instant{}).count());
    }
    // Posting to the coroutine's own executor makes the sleep a real suspension point, but it
    // resumes at once without any time passing.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  // Returns a copy under the lock, since a sleep may be recorded on the runtime's thread while the
  // test reads.
  std::vector<std::int64_t> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> waits_;
};

// Statements that all fail as SQLite fails them when another connection holds a table lock.
class LockedExecutor final : public configuration::SqlExecutor {
 public:
  // Every statement fails the same way whatever its text or parameters, so a save run on this
  // executor meets the lock on its first write.
  Result<std::uint64_t, DbError> execute(std::string_view,
                                         const configuration::SqlParams&) const override {
    return Err(locked());
  }
  Result<void, DbError> query_each(
      std::string_view, const configuration::SqlParams&,
      const std::function<Result<bool, DbError>(const configuration::Row&)>&) const override {
    return Err(locked());
  }
  configuration::SideTableFlags& side_table_flags() const override { return flags_; }
  // Reports an open transaction to the code it is handed to.
  bool in_transaction() const override { return true; }

 private:
  // The text matches the message that a real table lock produces; only the extended code differs
  // from a plain SQLITE_LOCKED.
  static DbError locked() {
    DbError e;
    e.text = "Execution Error: database table is locked";
    e.code = SQLITE_LOCKED_SHAREDCACHE;  // an extended code: only its low byte is SQLITE_LOCKED
    return e;
  }
  mutable configuration::SideTableFlags flags_;
};

// Uses db(), data_, runtime_, backend_, dir_ and count() from its base, which provides the
// signed-in app the commands run against.
class MessageSendTest : public testing::SignedInApp {
 protected:
  const std::string& file() { return db_path_; }

  void SetUp() override {
    // The path is kept so that a raw sqlite3 connection and the delivery hand-over can open the
    // same file.
    db_path_ = db().path().string();
    // Created up front, so that the first write of a save is the message itself.
    ASSERT_TRUE(repository::ensure_deleted_message_table(db()).ok());
    ASSERT_TRUE(repository::ensure_room_clear_record_table(db()).ok());
  }

  // The pool reopened with a short busy timeout, so that a locked attempt fails quickly.
  void use_short_busy_timeout() {
    configuration::PoolOptions options;
    options.busy_timeout = milliseconds(20);
    // Reopening the same file keeps its data, so only the busy timeout changes; swapping it into
    // data_ makes every later command use it.
    auto conn = DatabaseConnection::open(db_path_, options);
    ASSERT_TRUE(conn.ok());
    *data_.db->write_blocking() = std::move(*conn);
  }

  // Being ASSERT in a void helper, a failure returns only from this helper and prints the SQL; the
  // calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db().execute(sql).ok()) << sql; }

  // Matches login_uid "me" as well as the id, so a row of another signed-in user with the same id
  // is never returned. The optional connection lets a test read the first file after the pool was
  // switched.
  std::optional<entity::im_message::Model> row(const std::string& id,
                                               const DatabaseConnection* in = nullptr) {
    const DatabaseConnection& conn = in ? *in : db();
    auto r = entity::im_message_select()
                 .eq("id", configuration::sql_text(id))
                 .eq("login_uid", configuration::sql_text("me"))
                 .one(conn);
    EXPECT_TRUE(r.ok());
    // A failed query is reported through the EXPECT and then reads as "no row".
    return r ? *r : std::nullopt;
  }
  // Read with plain SQL; returns nullopt both when the row is missing and when its thumbnail_path
  // is NULL.
  std::optional<std::string> thumbnail(const std::string& id) {
    auto r = db().query_one("SELECT thumbnail_path FROM im_message WHERE id = ? AND login_uid = ?",
                            {configuration::sql_text(id), configuration::sql_text("me")});
    if (!r || !*r) return std::nullopt;
    return *entity::read_column<std::optional<std::string>>(**r, "thumbnail_path");
  }

  // An incoming message as save_msg takes it: sender me, room r1, sent at kT, with the id as its
  // content. A test can therefore tell whose body survived, e.g. {"content":"s1"} for a stored
  // backend copy.
  static model::MessageResp record(const std::string& id) {
    model::MessageResp r;
    r.from_user.uid = "me";
    r.message.id = id;
    r.message.room_id = "r1";
    r.message.send_time = kT;
    r.message.body = json{{"content", id}};
    return r;
  }

  // Runs save_msg to its end on the runtime's executor and returns its reply.
  CommandResult save(model::MessageResp r, SaveRetryOptions options) {
    return testing::block_on(runtime_.executor(),
                             run_save_msg(data_, std::move(r), std::move(options)));
  }
  // The JSON is decoded as a page request first, so absent keys stay absent. Both channels go to
  // the one inbox under the names success and error, so each message records which channel it came
  // through.
  CommandResult send(const json& data, ChannelInbox& inbox, SaveRetryOptions options = {}) {
    auto request = zephyn::json::decode<model::ChatMessageReq>(data);
    EXPECT_TRUE(request.ok());
    return testing::block_on(runtime_.executor(),
                             run_send_msg(data_, std::move(*request), inbox.channel("success"),
                                          inbox.channel("error"), std::move(options)));
  }

  // The pending row m1 of room r1 with body {"content":"hello"} and thumbnail p.png, stored
  // as send_msg stores it, and the hand-over of its delivery.
  DeliveryHandOver pending_m1(ChannelInbox& inbox) {
    // Stored straight through the repository with send time kT, not the clock's kT + 123, so the
    // delivery tests can check that the send time is left as it was.
    MessageRow pending;
    auto& m = pending.model;
    m.id = "m1";
    m.uid = "me";
    m.room_id = "r1";
    m.send_time = kT;
    m.message_type = 1;
    m.body = R"({"content":"hello"})";
    m.create_time = m.update_time = kT;
    m.login_uid = "me";
    m.send_status = "pending";
    pending.thumbnail_path = "p.png";
    auto stored = repository::save_message(pending, db());
    EXPECT_TRUE(stored.ok());
    model::ChatMessageReq request;
    request.id = "m1";
    request.room_id = "r1";
    request.msg_type = 1;
    request.body = json{{"content", "hello"}};
    // Passes the stored row, the request, "me" and "m1", the file path, the session and both
    // channels, in the order the struct declares them.
    return DeliveryHandOver{*stored,
                            request,
                            "me",
                            "m1",
                            db_path_,
                            session_of(data_),
                            inbox.channel("success"),
                            inbox.channel("error")};
  }

  // Blocks until the delivery coroutine finishes, so its channel message has already been posted
  // when this returns; callers read it with messages() instead of waiting.
  void deliver(DeliveryHandOver h) {
    testing::block_on(runtime_.executor(), deliver_message_to_backend(std::move(h)));
  }

  std::string db_path_;
};

// The backend's record of a stored message: s1 in room r1, sent a little after kT.
json backend_record(const json& body) {
  // sendTime is kT + 5, while the success message reports kT: the record the page receives keeps
  // the pending row's send time.
  json message = {{"id", "s1"}, {"roomId", "r1"}, {"type", 1}, {"sendTime", kT + 5}};
  // A discarded value stands for "no body": the record then has no body key at all, which the "200
  // without body" case relies on.
  if (!body.is_discarded()) message["body"] = body;
  return json{{"fromUser", {{"uid", "me"}}}, {"message", message}};
}

// ---------------------------------------------------------------------------------------------
// Lock retry

TEST_F(MessageSendTest, LockRetryGoesByResultCode) {
  // Each attempt that meets the exclusive lock then gives up after about 20 ms instead of waiting
  // out the default timeout.
  use_short_busy_timeout();
  // A second raw connection to the same file, used only to hold BEGIN EXCLUSIVE while the command
  // tries to write.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &holder), SQLITE_OK);

  // Exclusive takes a real file lock, StubLocked runs attempts on LockedExecutor, Trigger aborts
  // the insert with chosen text, and Renamed moves the table away.
  enum class Lock { Exclusive, StubLocked, Trigger, Renamed };
  struct Case {
    const char* name;
    const char* command;
    Lock lock;
    // E.g. "locked twice": attempts 1 and 2 fail, the holder commits as attempt 3 begins, and the
    // waits are 80 and 160 ms.
    int locked_attempts;  // attempts that meet the lock before it goes
    const char* trigger_text;
    // The back-offs expected in order; with three locked attempts there are still only two, so the
    // retry gives up after the third attempt.
    std::vector<std::int64_t> waits;
    std::size_t warnings;
    const char* error;  // the reply's error, "" for null
  } cases[] = {
      {"locked twice", "save_msg", Lock::Exclusive, 2, "", {80, 160}, 2, ""},
      {"locked twice, send", "send_msg", Lock::Exclusive, 2, "", {80, 160}, 2, ""},
      {"locked three times",
       "save_msg",
       Lock::Exclusive,
       3,
       "",
       {80, 160},
       2,
       "Database error: Execution Error: error returned from database: (code: 5) database is "
       "locked"},
      {"table locked", "save_msg", Lock::StubLocked, 2, "", {80, 160}, 2, ""},
      {"trigger says locked",
       "save_msg",
       Lock::Trigger,
       0,
       "database is locked",
       {},
       0,
       "Database error: Execution Error: error returned from database: (code: 1811) database is "
       "locked"},
      {"trigger says busy",
       "send_msg",
       Lock::Trigger,
       0,
       "DATABASE IS BUSY",
       {},
       0,
       "Database error: Execution Error: error returned from database: (code: 1811) DATABASE IS "
       "BUSY"},
      {"table gone",
       "save_msg",
       Lock::Renamed,
       0,
       "",
       {},
       0,
       "Failed to find message: Query Error: error returned from database: (code: 1) no such "
       "table: im_message"},
  };
  // A fresh id per case (k1, k2, ...), so a row stored by one case cannot satisfy or block the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(++n);
    // The trigger aborts with a text that speaks of a lock or a busy database, but its result code
    // is not a lock code; these cases expect no retry, so the decision goes by code and not by
    // text.
    if (c.lock == Lock::Trigger) {
      exec(std::string(
               "CREATE TRIGGER refuse BEFORE INSERT ON im_message BEGIN SELECT RAISE(ABORT, '") +
           c.trigger_text + "'); END");
    }
    // Without the table the error reads "Failed to find message" with code 1 and is not retried
    // either.
    if (c.lock == Lock::Renamed) exec("ALTER TABLE im_message RENAME TO im_message_away");
    if (c.lock == Lock::Exclusive) {
      // The lock is taken before the command runs, so the very first attempt meets it.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    int attempts = 0;
    RecordingClock clock;
    SaveRetryOptions options;
    options.clock = &clock;
    // Replaces one save attempt, counting each call; attempts past the locked ones run the real
    // save_in_transaction on the pool's connection.
    options.attempt = [&](const DatabaseConnection& conn, MessageRow r) {
      ++attempts;
      if (c.lock == Lock::StubLocked && attempts <= c.locked_attempts) {
        LockedExecutor stub;
        return repository::store_message(std::move(r), stub);
      }
      // The holder commits just before the first attempt that is meant to succeed, so that attempt
      // finds the file free.
      if (c.lock == Lock::Exclusive && attempts == c.locked_attempts + 1)
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
      return save_in_transaction(conn, std::move(r));
    };

    LogCapture logs;
    ChannelInbox inbox;
    // The command is chosen by name; send_msg gets a minimal request, and its inbox stays empty if
    // the save fails.
    CommandResult reply = std::string(c.command) == "save_msg"
                              ? save(record(id), options)
                              : send(json{{"id", id}, {"roomId", "r1"}}, inbox, options);
    // Releases the lock when the command stopped before reaching attempt locked_attempts + 1, as
    // in "locked three times", so later cases are not blocked.
    if (c.lock == Lock::Exclusive && attempts <= c.locked_attempts)
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    // Undoing the trigger and the rename after every case leaves a normal table for the next one.
    if (c.lock == Lock::Trigger) exec("DROP TRIGGER refuse");
    if (c.lock == Lock::Renamed) exec("ALTER TABLE im_message_away RENAME TO im_message");

    EXPECT_EQ(clock.waits(), c.waits);
    // One more attempt than waits: a wait is taken only between two attempts.
    EXPECT_EQ(attempts, static_cast<int>(c.waits.size()) + 1);
    EXPECT_EQ(logs.count(Level::Warn, "database locked (attempt"), c.warnings);
    // One warning per retry, e.g. "[save_msg] database locked (attempt 2), retrying in 160ms" for
    // the second.
    for (std::size_t i = 0; i < c.warnings; ++i) {
      EXPECT_TRUE(logs.contains(fmt::format("[{}] database locked (attempt {}), retrying in {}ms",
                                            c.command, i + 1, 80 * (i + 1))));
    }
    // An empty expected error means success: a null reply, no write-failure log and the row
    // stored.
    if (*c.error == '\0') {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(logs.count(Level::Error, "database write failed"), 0u);
      EXPECT_TRUE(row(id).has_value());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.error);
      EXPECT_EQ(logs.count(Level::Error,
                           fmt::format("[{}] database write failed: {}", c.command, c.error)),
                1u);
      EXPECT_FALSE(row(id).has_value());
      EXPECT_TRUE(inbox.messages().empty());
    }
    // A successful send_msg has started a delivery; waiting for its one channel message keeps it
    // from running on into the next case.
    if (std::string(c.command) == "send_msg" && reply.ok()) inbox.wait(1);  // its delivery
  }
  sqlite3_close(holder);
}

// ---------------------------------------------------------------------------------------------
// send_msg

TEST_F(MessageSendTest, PendingRowTakesOneClockReadingAndRepliesBeforeDelivery) {
  // p1 sends only an id: room empty, type, body and thumbnail null. p2's body keys are stored
  // sorted, and its thumbnailPath fills the thumbnail column. p3 shows thumbnail_path is read too.
  struct Case {
    json data;
    const char* room;
    std::optional<std::uint8_t> type;
    std::optional<std::string> body;
    std::optional<std::string> thumbnail;
  } cases[] = {
      {json{{"id", "p1"}}, "", std::nullopt, std::nullopt, std::nullopt},
      {json{{"id", "p2"},
            {"roomId", "r9"},
            {"msgType", 3},
            {"skip", true},
            {"body", {{"z", 1}, {"thumbnailPath", "t.png"}, {"a", {{"y", 2}, {"b", 3}}}}}},
       "r9", 3, R"({"a":{"b":3,"y":2},"thumbnailPath":"t.png","z":1})", "t.png"},
      {json{{"id", "p3"}, {"body", {{"thumbnail_path", "s.png"}}}, {"isTemp", nullptr}}, "",
       std::nullopt, R"({"thumbnail_path":"s.png"})", "s.png"},
  };
  // One clock for all cases; none meets a lock, so its waits are never checked here.
  RecordingClock clock;
  // The count of deliveries finished so far: while the client is held, the backend must have seen
  // only the requests of earlier cases.
  std::size_t posted = 0;
  for (const auto& c : cases) {
    const std::string id = c.data["id"];
    SCOPED_TRACE(id);
    ChannelInbox inbox;
    LogCapture logs;
    SaveRetryOptions options;
    options.clock = &clock;
    {
      // While the client is held the delivery cannot start: the row is seen as stored.
      auto held = data_.request_client->lock_blocking();
      // The reply arrives while the delivery is still blocked on the client, so the reply does not
      // wait for the backend.
      auto reply = send(c.data, inbox, options);
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(reply->is_null());
      auto m = row(id);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->uid, "me");
      EXPECT_EQ(m->nickname, std::nullopt);
      EXPECT_EQ(m->room_id, c.room);
      EXPECT_EQ(m->message_type, c.type);
      EXPECT_EQ(m->body, c.body);
      EXPECT_EQ(m->message_marks, std::nullopt);
      // send_time, create_time and update_time all equal kT + 123, one clock reading taken for the
      // row.
      EXPECT_EQ(m->send_time, kT + 123);
      EXPECT_EQ(m->create_time, kT + 123);
      EXPECT_EQ(m->update_time, kT + 123);
      EXPECT_EQ(m->send_status, "pending");
      EXPECT_EQ(thumbnail(id), c.thumbnail);
      EXPECT_EQ(logs.count(Level::Info, "Message saved to local database, ID: " + id), 1u);
      EXPECT_EQ(backend_.request_count(), posted);
    }
    // Released: the delivery now runs; its channel message marks the end before the next case.
    inbox.wait(1);
    ++posted;
  }

  // The request goes out with every key in order, absent ones as null, the body's keys sorted.
  auto posts = backend_.requests_to(kSendPath);
  // Exactly one post per case; the third case's body is stored but not compared here.
  ASSERT_EQ(posts.size(), 3u);
  // Absent keys are sent as null and the key order is fixed, so the check compares the exact text.
  EXPECT_EQ(posts[0].body,
            R"({"id":"p1","roomId":null,"msgType":null,"body":null,"skip":null,"isTemp":null,)"
            R"("isPushMessage":null})");
  EXPECT_EQ(posts[1].body,
            R"({"id":"p2","roomId":"r9","msgType":3,"body":{"a":{"b":3,"y":2},)"
            R"("thumbnailPath":"t.png","z":1},"skip":true,"isTemp":null,"isPushMessage":null})");
  // The request carries the value tok in its token header.
  EXPECT_EQ(posts[0].header("token"), "tok");
}

TEST_F(MessageSendTest, ReplyComesWhileTheBackendHoldsItsAnswer) {
  // A shared future can be copied into the handler, which blocks the backend's answer until
  // set_value below.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  backend_.on("POST", kSendPath, [opened](const testing::RecordedRequest&) {
    opened.wait();
    return ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}}));
  });
  ChannelInbox inbox;
  auto reply = send(json{{"id", "m1"}, {"roomId", "r1"}}, inbox);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // The request has arrived, so the delivery is in flight; nothing has been posted and the row is
  // still pending.
  ASSERT_TRUE(backend_.wait_for_requests(1));  // the request is out, its answer held back
  EXPECT_TRUE(inbox.messages().empty());
  EXPECT_EQ(row("m1")->send_status, "pending");

  // Once the answer goes out, the delivery replaces m1 with the backend's s1 marked success and
  // posts on the success channel.
  gate.set_value();
  auto messages = inbox.wait(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "success");
  EXPECT_EQ(row("s1")->send_status, "success");
  EXPECT_FALSE(row("m1").has_value());
}

TEST_F(MessageSendTest, HiddenIdIsNeitherStoredNorSent) {
  ASSERT_TRUE(repository::ensure_deleted_message_table(db()).ok());
  // Marks m9 as deleted locally for user me in room r1.
  exec(
      "INSERT INTO im_deleted_message (id, room_id, login_uid, deleted_at) "
      "VALUES ('m9', 'r1', 'me', 1)");
  ChannelInbox inbox;
  LogCapture logs;
  auto reply = send(json{{"id", "m9"}, {"roomId", "r1"}}, inbox);
  // send_msg refuses before storing anything and says so in its error.
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Message m9 was deleted locally; it is not stored or sent");
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(logs.contains("Message saved to local database"));
  // No delivery was started, so nothing can reach the backend or a channel later.
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_TRUE(inbox.messages().empty());

  // save_msg takes an incoming copy of it quietly, storing nothing.
  auto saved = save(record("m9"), {});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Delivery

std::string success_record(const std::string& body) {
  // The exact success message: the backend id s1, the pending row's send time kT rather than the
  // backend's kT + 5, oldMsgId m1 for the replaced row, timeBlock 1, and the given body.
  return R"({"createId":"s1","createTime":1700000000000,"updateId":null,"updateTime":null,)"
         R"("fromUser":{"uid":"me","nickname":null},"message":{"id":"s1","roomId":"r1","type":1,)"
         R"("body":)" +
         body + R"(,"messageMarks":null,"sendTime":1700000000000},"oldMsgId":"m1","timeBlock":1})";
}

TEST_F(MessageSendTest, DeliveryRecordsEachAnswerAndPostsOneChannelMessage) {
  // Credentials with no recorded owner and the pair tok/ref; the refresh answer gives the renewed
  // pair checked at the end of the test.
  data_.credentials->install("", "tok", "ref");
  backend_.on("POST", kRefreshPath,
              ScriptedReply::envelope(200, json{{"token", "tok2"}, {"refreshToken", "ref2"}}));
  // Passed to backend_record to produce a record without a body key.
  const json discarded = json(json::value_t::discarded);
  struct Case {
    const char* name;
    // Queued in order for the send path, one per post; "406, 406, 200" needs three posts before
    // the success.
    std::vector<ScriptedReply> replies;
    // Runs after the pending row is stored and before the delivery, e.g. to delete m1 meanwhile.
    std::function<void()> prepare;
    // the row afterwards
    const char* id;
    const char* status;
    std::optional<std::string> body;
    std::optional<std::string> thumbnail;
    // the one channel message
    const char* channel;
    std::string message;
    std::size_t posts;
    // Cases with an empty line expect no Error record from the command's own target.
    const char* error_line;  // an error line expected, "" for none from the delivery
  } cases[] = {
      {"dropped",
       {ScriptedReply::drop()},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       ""},
      {"401",
       {ScriptedReply::envelope(401, std::nullopt, "denied")},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       "; 方法: POST; 失败信息: denied"},
      {"406 three times",
       {ScriptedReply::envelope(406), ScriptedReply::envelope(406), ScriptedReply::envelope(406)},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       3,
       ""},
      {"406, 406, 200",
       {ScriptedReply::envelope(406), ScriptedReply::envelope(406),
        ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}}))},
       nullptr,
       "s1",
       "success",
       R"({"content":"hi"})",
       "p.png",
       "success",
       success_record(R"({"content":"hi","thumbnailPath":"p.png"})"),
       3,
       ""},
      {"other code",
       {ScriptedReply::envelope(500, std::nullopt, "boom")},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       "; 方法: POST; 失败信息: boom"},
      {"200, data null",
       {ScriptedReply::envelope(200, json(nullptr))},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       ""},
      {"200, data not a record",
       {ScriptedReply::envelope(200, json("text"))},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       ""},
      {"200 without id",
       {ScriptedReply::envelope(200,
                                json{{"fromUser", {{"uid", "me"}}}, {"message", json::object()}})},
       nullptr,
       "m1",
       "fail",
       R"({"content":"hello"})",
       "p.png",
       "error",
       R"("m1")",
       1,
       "Request error: Message ID is None for successful status"},
      {"200 with body and thumbnail",
       {ScriptedReply::envelope(
           200, backend_record(json{{"content", "hi"}, {"thumbnailPath", "t.png"}}))},
       nullptr,
       "s1",
       "success",
       R"({"content":"hi","thumbnailPath":"t.png"})",
       "t.png",
       "success",
       success_record(R"({"content":"hi","thumbnailPath":"t.png"})"),
       1,
       ""},
      {"200 without body",
       {ScriptedReply::envelope(200, backend_record(discarded))},
       nullptr,
       "s1",
       "success",
       std::nullopt,
       "p.png",
       "success",
       success_record("null"),
       1,
       ""},
      {"pending row deleted meanwhile",
       {ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}}))},
       [this] { exec("DELETE FROM im_message WHERE id = 'm1'"); },
       "s1",
       nullptr,
       std::nullopt,
       std::nullopt,
       "error",
       R"("m1")",
       1,
       "Message not found"},
  };
  // Each case starts from an empty table and a cleared request log, so counts and rows belong to
  // this case only.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM im_message");
    backend_.clear_requests();
    for (auto& r : c.replies) backend_.enqueue("POST", kSendPath, r);
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    // Runs while the delivery has not started; in the last case m1 is gone, so the delivery finds
    // nothing to update and reports "Message not found".
    if (c.prepare) c.prepare();
    LogCapture logs;
    deliver(std::move(h));

    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, c.channel);
    EXPECT_EQ(messages[0].second, c.message);
    EXPECT_EQ(backend_.requests_to(kSendPath).size(), c.posts);
    // An expected line must appear exactly once; for 401 and 500 it carries the backend's failure
    // text, e.g. denied or boom.
    if (*c.error_line)
      EXPECT_EQ(logs.count(Level::Error, c.error_line), 1u);
    else
      EXPECT_EQ(logs.count(Level::Error, kOwnTarget), 0u);

    // Only the deleted-row case gets here: nothing was stored under either id, yet the error
    // channel still got "m1".
    if (c.status == nullptr) {
      EXPECT_EQ(count(), 0);
      continue;
    }
    EXPECT_EQ(count(), 1);
    auto m = row(c.id);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->send_status, c.status);
    EXPECT_EQ(m->body, c.body);
    // Failed and successful rows alike end with time block 1 and keep the send time kT.
    EXPECT_EQ(m->time_block, 1);
    EXPECT_EQ(m->send_time, kT);
    EXPECT_EQ(thumbnail(c.id), c.thumbnail);
  }
  // Renewed tokens were stored for the sender.
  auto user = repository::find_user_by_id(db(), "me");
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->token, "tok2");
  EXPECT_EQ((*user)->refresh_token, "ref2");
}

TEST_F(MessageSendTest, BackendCopyStoredFirstStandsAndTheFailedUpdateChangesNothing) {
  // Every post gets the same answer: s1 in room r1 with content hi.
  backend_.on("POST", kSendPath,
              ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}})));
  // The backend's copy arrives (as from the WebSocket) before the answer does: it stays.
  {
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    // The backend's copy of s1, stored as an incoming message would be, with content s1 and send
    // time kT + 5.
    auto copy = record("s1");
    copy.message.send_time = kT + 5;
    ASSERT_TRUE(save(copy, {}).ok());
    deliver(std::move(h));
    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "success");
    // Built from the stored copy, not the answer: createTime kT + 5, type null, body content s1
    // plus the pending thumbnail p.png, timeBlock null.
    EXPECT_EQ(messages[0].second,
              R"({"createId":"s1","createTime":1700000000005,"updateId":null,"updateTime":null,)"
              R"("fromUser":{"uid":"me","nickname":null},"message":{"id":"s1","roomId":"r1",)"
              R"("type":null,"body":{"content":"s1","thumbnailPath":"p.png"},"messageMarks":null,)"
              R"("sendTime":1700000000005},"oldMsgId":"m1","timeBlock":null})");
    EXPECT_FALSE(row("m1").has_value());
    // The copy's body is kept, not replaced by the answer's {"content":"hi"}.
    EXPECT_EQ(row("s1")->body, R"({"content":"s1"})");
    EXPECT_EQ(row("s1")->send_status, "success");
    EXPECT_EQ(thumbnail("s1"), "p.png");  // it had none of its own
  }
  // A copy with a thumbnail of its own keeps it.
  {
    exec("DELETE FROM im_message");
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    auto copy = record("s1");
    // A copy whose body names its own thumbnail.
    copy.message.body = json{{"thumbnailPath", "own.png"}};
    ASSERT_TRUE(save(copy, {}).ok());
    deliver(std::move(h));
    ASSERT_EQ(inbox.messages().size(), 1u);
    EXPECT_EQ(thumbnail("s1"), "own.png");
    // Only s1 is left: the pending m1 was removed even though s1 already existed.
    EXPECT_EQ(count(), 1);
  }
  // A failing step leaves the row as it was: the thumbnail write is the last one.
  {
    exec("DELETE FROM im_message");
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    // Aborts only updates of thumbnail_path. With m1 still pending and no s1 afterwards, every
    // earlier write of the delivery must have been undone with it.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF thumbnail_path ON im_message "
        "BEGIN SELECT RAISE(ABORT, 'no thumbnails'); END");
    LogCapture logs;
    deliver(std::move(h));
    exec("DROP TRIGGER refuse");
    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "error");
    EXPECT_EQ(messages[0].second, R"("m1")");
    // A record stays one line: the log writes its line breaks as \n.
    EXPECT_EQ(logs.count(Level::Error,
                         "Database error: Execution Error: error returned from database: (code: "
                         "1811) no thumbnails\\n\\nCaused by:\\n\tExecution Error: error returned "
                         "from database: (code: 1811) no thumbnails\\n"),
              1u);
    EXPECT_EQ(row("m1")->send_status, "pending");
    EXPECT_FALSE(row("s1").has_value());
  }
}

TEST_F(MessageSendTest, DeliveryAfterAUserSwitchWritesNothing) {
  data_.credentials->install("", "tok", "ref");
  backend_.enqueue("POST", kSendPath, ScriptedReply::envelope(406));
  backend_.enqueue("POST", kSendPath,
                   ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}})));
  backend_.on("POST", kRefreshPath,
              ScriptedReply::envelope(200, json{{"token", "tok2"}, {"refreshToken", "ref2"}}));
  // Another user's row with the same id in a shared file must not be touched either.
  ChannelInbox inbox;
  auto h = pending_m1(inbox);
  // A copy of the first user's connection, kept for reading that file after the pool is switched.
  const DatabaseConnection first = db();

  // A second file named other, migrated and swapped in, so that db() and the delivery's pool now
  // point at another user's database.
  auto other = configuration::connect_database(dir_, std::string("other"));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(migration::apply_pending_migrations(*other).ok());
  *data_.db->write_blocking() = *other;

  LogCapture logs;
  // The delivery notices that the pool now holds another user's database: it logs once, posts "m1"
  // on the error channel and writes nothing.
  deliver(std::move(h));
  auto messages = inbox.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "error");
  EXPECT_EQ(messages[0].second, R"("m1")");
  EXPECT_EQ(logs.count(Level::Error, "another user's database"), 1u);
  // No token persistence was logged, and below, the first file holds no user row for me: the
  // renewed pair was not stored anywhere.
  EXPECT_FALSE(logs.contains("TOKEN_PERSIST"));
  EXPECT_EQ(row("m1", &first)->send_status, "pending");
  auto users = repository::find_user_by_id(first, "me");
  ASSERT_TRUE(users.ok());
  EXPECT_FALSE(users->has_value());
  // db() is now the other file, so this count shows it got no row.
  EXPECT_EQ(count(), 0);  // the other user's file got nothing
}

TEST_F(MessageSendTest, DeliveryUpdateMatchesTheSenderOnly) {
  backend_.on("POST", kSendPath,
              ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}})));
  // Another login's row with the same id m1 in the same room, still pending.
  exec(
      "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, body) "
      "VALUES ('m1', 'x', 'r1', 'someone', 'pending', 'theirs')");
  ChannelInbox inbox;
  deliver(pending_m1(inbox));
  ASSERT_EQ(inbox.messages().size(), 1u);
  // That row keeps its status and body, and the delivery's result went to me's own rows only.
  EXPECT_EQ(count("id = 'm1' AND login_uid = 'someone' AND send_status = 'pending' AND "
                  "body = 'theirs'"),
            1);
  EXPECT_EQ(count("id = 's1' AND login_uid = 'me' AND send_status = 'success'"), 1);
}

// The backend's id already stored for another message of the user (another room or another
// sender): that message stays as it is, and the send counts as failed.
TEST_F(MessageSendTest, ABackendIdOfAnotherStoredMessageFailsTheSend) {
  backend_.on("POST", kSendPath,
              ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}})));
  struct Case {
    const char* name;
    // The stored s1 differs from the answer by room (r2) or by sender (someone), while its login
    // is still me.
    const char* room;
    const char* sender;
  } cases[] = {{"another room", "r2", "me"}, {"another sender", "r1", "someone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM im_message");
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    // Inserted after the pending row is stored, as another message of me that already has the
    // backend's id.
    exec(
        fmt::format("INSERT INTO im_message (id, uid, room_id, login_uid, send_status, body) "
                    "VALUES ('s1', '{}', '{}', 'me', 'success', 'theirs')",
                    c.sender, c.room));
    LogCapture logs;
    deliver(std::move(h));
    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "error");
    EXPECT_EQ(messages[0].second, R"("m1")");
    EXPECT_EQ(logs.count(Level::Error,
                         "the backend answered with the id s1 of another stored "
                         "message; recorded as failed"),
              1u);
    // The pending row turns to fail and keeps its body and thumbnail.
    EXPECT_EQ(row("m1")->send_status, "fail");
    EXPECT_EQ(row("m1")->body, R"({"content":"hello"})");
    EXPECT_EQ(thumbnail("m1"), "p.png");
    EXPECT_EQ(count(fmt::format("id = 's1' AND uid = '{}' AND room_id = '{}' AND "
                                "send_status = 'success' AND body = 'theirs'",
                                c.sender, c.room)),
              1);
    // Two rows: m1 failed, and s1 untouched.
    EXPECT_EQ(count(), 2);
  }
}

// A delivery queued behind another user's sign-in sends nothing with that user's tokens.
TEST_F(MessageSendTest, DeliveryChecksWhoseTokensItWouldSend) {
  backend_.on("POST", kSendPath,
              ScriptedReply::envelope(200, backend_record(json{{"content", "hi"}})));
  struct Case {
    const char* name;
    // An empty owner means no owner is recorded for the pair; such a pair is still sent.
    const char* owner;  // whose the pair is now
    bool sent;
  } cases[] = {{"the sender's", "me", true},
               {"no owner recorded", "", true},
               {"another user's", "u2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM im_message");
    backend_.clear_requests();
    // Installed before the pending row, so the delivery finds this owner on the pair when it would
    // send.
    data_.credentials->install(c.owner, "tok", "ref");
    ChannelInbox inbox;
    auto h = pending_m1(inbox);
    LogCapture logs;
    deliver(std::move(h));
    auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    // With another user's pair nothing reaches the backend at all.
    EXPECT_EQ(backend_.requests_to(kSendPath).size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(messages[0].first, "success");
      EXPECT_EQ(row("s1")->send_status, "success");
      continue;
    }
    EXPECT_EQ(messages[0].first, "error");
    EXPECT_EQ(messages[0].second, R"("m1")");
    EXPECT_EQ(logs.count(Level::Error,
                         "Message m1 was not sent: Signed-in user changed during the request"),
              1u);
    // The row stays pending, not failed, and no other row appears.
    EXPECT_EQ(row("m1")->send_status, "pending");
    EXPECT_EQ(count(), 1);
  }
}

}  // namespace
}  // namespace zephyn::command
