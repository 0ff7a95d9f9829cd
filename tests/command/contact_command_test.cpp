// The conversation list and hiding, against the fake backend and a real database file.
#include "command/contact_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "repository/im_contact_repository.h"
#include "shell/ipc.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using entity::im_contact::Model;
using Json = nlohmann::json;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Request paths on the fake backend: the contact list, the hide call and the token refresh.
constexpr const char* kList = "/im/chat/contact/list";
constexpr const char* kHide = "/im/chat/setHide";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";

// A backend record with every key, one with only the required ones (and an unknown key).
constexpr const char* kFullRecord =
    R"({"updateTime":20,"id":"c1","detailId":"d1","roomId":"r1","type":1,"hotFlag":0,"top":true,)"
    R"("account":"acc","operate":2,"remark":"rem","myName":"me","muteNotification":0,"hide":false,)"
    R"("activeTime":1700000000000,"shield":false,"avatar":"a.png","name":"Alice","text":"hi",)"
    R"("unreadCount":3,"createTime":10})";
// This is the command's output for kFullRecord. The values are the same, but updateTime has moved
// to the end, so the reply keeps its own key order rather than the backend's.
constexpr const char* kFullReply =
    R"({"id":"c1","detailId":"d1","roomId":"r1","type":1,"hotFlag":0,"top":true,"account":"acc",)"
    R"("operate":2,"remark":"rem","myName":"me","muteNotification":0,"hide":false,)"
    R"("activeTime":1700000000000,"shield":false,"avatar":"a.png","name":"Alice","text":"hi",)"
    R"("unreadCount":3,"createTime":10,"updateTime":20})";
constexpr const char* kBareRecord = R"({"id":"c2","detailId":"d2","roomId":"r2","extra":[1]})";
// Every optional field appears as null, and the unknown "extra" key from kBareRecord is dropped
// from the reply.
constexpr const char* kBareReply =
    R"({"id":"c2","detailId":"d2","roomId":"r2","type":null,"hotFlag":null,"top":null,)"
    R"("account":null,"operate":null,"remark":null,"myName":null,"muteNotification":null,)"
    R"("hide":null,"activeTime":null,"shield":null,"avatar":null,"name":null,"text":null,)"
    R"("unreadCount":null,"createTime":null,"updateTime":null})";

// Wraps the records in a success envelope with code 200, putting a comma before every record
// except the first. For example, {"a","b"} gives data:[a,b], and an empty vector gives data:[].
std::string list_body(const std::vector<std::string>& records) {
  std::string out = R"({"success":true,"code":200,"data":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}
// The smallest valid record: id, a fixed detailId "d" and roomId.
std::string record(const std::string& id, const std::string& room) {
  return R"({"id":")" + id + R"(","detailId":"d","roomId":")" + room + R"("})";
}

// login_uid marks which signed-in user a stored row belongs to; all other fields keep their
// defaults, so hide stays unset.
Model row(const std::string& id, const std::string& room, const std::string& login_uid) {
  Model m;
  m.id = id;
  m.detail_id = "d";
  m.room_id = room;
  m.login_uid = login_uid;
  return m;
}

class Contacts : public testing::CommandFixture {
 protected:
  // Each test starts signed in as u1, with T1 and R1 as the issued pair.
  Contacts() {
    set_session("u1", "T1", "R1");
    // Gated replies below hold the backend for a while; the fixture's short stall limit would
    // turn them into transfer failures.
    im_request_client::HttpClientOptions options;
    options.stall_timeout = std::chrono::seconds(30);
    auto client = data_.request_client->lock_blocking();
    auto longer = im_request_client::make_im_request_client(backend_.base_url(),
                                                            "Y2xpZW50OnNlY3JldA==", options);
    // The replacement client gets the fixture's credentials and backend URL, so it sends the same
    // tokens to the same place as the one it replaces.
    longer.tokens = data_.credentials;
    longer.base = data_.backend_url;
    *client = std::move(longer);
  }
  // The destructor waits for background refreshes before the base destructor stops the backend and
  // runtime, so no refresh is left running against them.
  ~Contacts() override { EXPECT_TRUE(syncs_->wait_idle(std::chrono::seconds(10))); }

  // run_list_contacts gets this test's syncs_, which keeps track of the background refreshes that
  // wait_idle later waits on.
  CommandResult list() { return run(run_list_contacts(data_, syncs_)); }
  CommandResult hide(const std::string& room, bool flag) {
    return run(run_hide_contact(data_, HideContactRequest{room, flag}));
  }
  static std::string text(const CommandResult& r) { return shell::write_json(*r); }

  std::shared_ptr<ContactSyncs> syncs_ = std::make_shared<ContactSyncs>();

  // All rows go in one transaction, and any failed step stops the test through ASSERT.
  void store(std::vector<Model> rows) {
    auto db = data_.db->try_read();
    ASSERT_TRUE(db.has_value());
    auto tx = (*db)->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(repository::insert_contacts(*tx, rows).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // (id, room) of the stored rows of `login_uid`, in id order.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& login_uid) {
    auto db = data_.db->try_read();
    EXPECT_TRUE(db.has_value());
    auto rows = repository::find_contacts_by_login_uid(**db, login_uid);
    EXPECT_TRUE(rows.ok());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : *rows) out.emplace_back(r.id, r.room_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Looks up only u1's row for the room; rows for the same room under other users are reached with
  // find_contact_by_room directly.
  std::optional<bool> stored_hide(const std::string& room) {
    auto db = data_.db->try_read();
    auto r = repository::find_contact_by_room(**db, room, "u1");
    EXPECT_TRUE(r.ok() && r->has_value());
    return (*r)->hide;
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(Contacts, FirstCallFetchesAndStoresThenLaterCallsAnswerFromTheTable) {
  // The only stored row belongs to u2, so u1 has nothing yet and the first call must fetch from
  // the backend.
  store({row("x", "rx", "u2")});
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({kFullRecord, kBareRecord})));

  auto first = list();
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string expected = std::string("[") + kFullReply + "," + kBareReply + "]";
  EXPECT_EQ(text(first), expected);
  ASSERT_EQ(backend_.requests_to(kList).size(), 1u);
  EXPECT_EQ(backend_.requests_to(kList)[0].body, "{}");
  EXPECT_EQ(backend_.requests_to(kList)[0].header("token"), std::nullopt);
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  // The first call's own fetch is its answer, so waiting for background work must not add a second
  // request.
  EXPECT_EQ(backend_.requests_to(kList).size(), 1u) << "no background refresh on the first call";
  EXPECT_EQ(stored("u1"), (Pairs{{"c1", "r1"}, {"c2", "r2"}}));

  // The stored rows answer; the refresh then replaces them with the backend's current list.
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({record("c3", "r3")})));
  // u1 now has stored rows, so the answer is the two stored rows, while a refresh in the
  // background replaces them with c3.
  auto second = list();
  ASSERT_TRUE(second.ok());
  const auto& arr = Json::parse(text(second));
  EXPECT_EQ(arr.size(), 2u);
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(stored("u1"), (Pairs{{"c3", "r3"}}));
  EXPECT_EQ(stored("u2"), (Pairs{{"x", "rx"}})) << "another user's rows are never replaced";

  // An empty list from the backend never empties the table.
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({})));
  ASSERT_TRUE(list().ok());
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(stored("u1"), (Pairs{{"c3", "r3"}}));
}

TEST_F(Contacts, StoredRowsAnswerWithoutWaitingForASlowBackend) {
  store({row("c1", "r1", "u1")});
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The handler blocks until the gate opens, so the answer below can only have come from the
  // table.
  backend_.on("GET", kList, [open](const RecordedRequest&) {
    open.wait();
    return ScriptedReply::text(list_body({record("c9", "r9")}));
  });
  auto reply = list();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(Json::parse(text(reply))[0]["id"], "c1");
  EXPECT_EQ(stored("u1"), (Pairs{{"c1", "r1"}}));
  // Opening the gate lets the waiting refresh finish, and its list replaces the stored row.
  gate.set_value();
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(stored("u1"), (Pairs{{"c9", "r9"}}));
}

// With nothing stored, the first call's failure becomes the command's reply. Each case checks the
// reply text, exactly one error log line, no relogin message and an empty table. The same reply is
// then sent through fetch_and_store_contacts directly, to check the error's kind as well as its
// text.
TEST_F(Contacts, FirstCallFailuresReplyTheirTextAndStoreNothing) {
  using Kind = AppError::Kind;
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error;
    Kind kind;  // what the exchange below the command says went wrong
  };
  // Every body that is not JSON, or that breaks the record or envelope shape, ends in this single
  // text.
  const std::string decode = "network_error: error decoding response body";
  // The drop comes first: on a reused connection the HTTP client would retry it afresh.
  const Case cases[] = {
      {"dropped connection", ScriptedReply::drop(),
       "network_error: error sending request for url (" + backend_.base_url() + kList + ")",
       Kind::Network},
      {"sign in again", ScriptedReply::envelope_with_success(401, std::nullopt, "expired"),
       "请重新登录", Kind::Unauthorized},
      {"other code", ScriptedReply::envelope_with_success(500, std::nullopt, "服务繁忙"),
       "服务繁忙", Kind::Rejected},
      {"no code, no msg", ScriptedReply::text(R"({"success":false})"), "", Kind::Rejected},
      {"no data", ScriptedReply::envelope_with_success(200), "Failed to get contact data",
       Kind::Wrapped},
      {"null data", ScriptedReply::envelope_with_success(200, Json(nullptr)),
       "Failed to get contact data", Kind::Wrapped},
      {"record without roomId",
       ScriptedReply::text(R"({"success":true,"code":200,"data":[{"id":"c","detailId":"d"}]})"),
       decode, Kind::Decode},
      {"key given twice",
       ScriptedReply::text(
           R"({"success":true,"code":200,"data":[{"id":"c","id":"c","detailId":"d","roomId":"r"}]})"),
       decode, Kind::Decode},
      {"negative unread count",
       ScriptedReply::text(
           R"({"success":true,"code":200,"data":[{"id":"c","detailId":"d","roomId":"r","unreadCount":-1}]})"),
       decode, Kind::Decode},
      {"data of the wrong type with another code",
       ScriptedReply::text(R"({"success":false,"code":500,"msg":"x","data":5})"), decode,
       Kind::Decode},
      {"not JSON", ScriptedReply::text("<html>"), decode, Kind::Decode},
      {"no success", ScriptedReply::text(R"({"code":200,"data":[]})"), decode, Kind::Decode},
      {"null success", ScriptedReply::text(R"({"success":null,"code":200,"data":[]})"), decode,
       Kind::Decode},
      {"success of the wrong type", ScriptedReply::text(R"({"success":1,"code":200,"data":[]})"),
       decode, Kind::Decode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    backend_.enqueue("GET", kList, c.reply);
    auto got = list();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(logs.count(logging::Level::Error, "Failed to get contact list: " + c.error), 1u);
    EXPECT_FALSE(logs.contains("relogin"));
    EXPECT_TRUE(stored("u1").empty());

    backend_.enqueue("GET", kList, c.reply);
    // begin_call takes the owner of the session that fetch_and_store_contacts is bound to for this
    // call.
    auto owner = run(session_of(data_).begin_call());
    auto direct = run(fetch_and_store_contacts(owner, session_of(data_)));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().text(), c.error);
    EXPECT_EQ(direct.error().kind(), c.kind);
  }
}

TEST_F(Contacts, ADuplicateInTheLastChunkOfALongListRollsEverythingBack) {
  store({row("old", "r-old", "u1")});
  std::vector<std::string> records;
  // The 12001st record repeats the id of the 12000th, so the insert fails only in the last chunk,
  // after all earlier chunks were written in the same store.
  for (int i = 0; i < 12000; ++i) records.push_back(record("c" + std::to_string(i), "r"));
  records.push_back(record("c11999", "r"));
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body(records)));

  auto owner = run(session_of(data_).begin_call());
  auto got = run(fetch_and_store_contacts(owner, session_of(data_)));
  ASSERT_FALSE(got.ok());
  // rfind with position 0 returning 0 means the error text starts with this prefix; the rest
  // depends on the database's message.
  EXPECT_EQ(got.error().text().rfind(
                "[src\\command\\contact_command:97] Failed to save contact data to local "
                "database: Failed to batch insert contact data: ",
                0),
            0u)
      << got.error().text();
  // The old row surviving shows that the earlier chunks were rolled back together with the one
  // that failed.
  EXPECT_EQ(stored("u1"), (Pairs{{"old", "r-old"}}));
}

TEST_F(Contacts, ABurstOfCallsMakesAtMostTwoBackendCallsAndStoresTheLatestList) {
  store({row("c0", "r0", "u1")});
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The counter numbers each backend call, so the stored id shows which call's list won.
  auto calls = std::make_shared<std::atomic<int>>(0);
  backend_.on("GET", kList, [open, calls](const RecordedRequest&) {
    const int n = ++*calls;
    open.wait();
    return ScriptedReply::text(list_body({record("v" + std::to_string(n), "r")}));
  });
  // All twenty calls answer from the stored row at once, while the first refresh blocks in the
  // handler.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(list().ok());
  // The gate opens only after a request is in flight, so the remaining calls pile up behind it
  // instead of running one after another.
  ASSERT_TRUE(backend_.wait_for_requests(1));
  gate.set_value();
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  // The test expects exactly two calls, the blocked one and a single follow-up, and the
  // follow-up's list ("v2") is the one stored.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(stored("u1"), (Pairs{{"v2", "r"}}));
}

TEST_F(Contacts, ADatabaseSwitchNeverSplitsAStore) {
  // Whichever comes first, the list lands whole in the database the call began with, or
  // nowhere; never in the database switched to.
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i) records.push_back(record("c" + std::to_string(i), "r"));
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  const std::string body = list_body(records);
  backend_.on("GET", kList, [open, body](const RecordedRequest&) {
    open.wait();
    return ScriptedReply::text(body);
  });
  auto fetch = start(run_list_contacts(data_, syncs_));
  ASSERT_TRUE(backend_.wait_for_requests(1));
  gate.set_value();
  // The switch runs while the reply of 5000 records is being read and stored, so either order of
  // the two can happen.
  auto switched = run(repository::switch_to_user_database(*data_.db, "u9", false, switch_env_));
  ASSERT_TRUE(switched.ok());
  ASSERT_TRUE(fetch.get().ok());
  EXPECT_TRUE(stored("u1").empty()) << "nothing in the new database";
  // Passing nullopt reopens the start-up database, which is the one the list call began with.
  auto old = configuration::connect_database(data_dir_, std::nullopt);
  ASSERT_TRUE(old.ok());
  auto rows = repository::find_contacts_by_login_uid(*old, "u1");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty() || rows->size() == 5000u) << rows->size();
}

TEST_F(Contacts, AnotherSignInWhileARefreshWaitsStoresNothingForTheWrongUser) {
  // u1 is signed in with its own database and stored rows.
  ASSERT_TRUE(run(repository::switch_to_user_database(*data_.db, "u1", false, switch_env_)).ok());
  store({row("c1", "r1", "u1")});
  store_tokens("u1", "T1", "R1");
  set_client_tokens("T1", "R1");
  // The refresh renews the token once before answering with a list.
  backend_.enqueue("GET", kList, ScriptedReply::envelope_with_success(406));
  backend_.on("POST", kRefresh,
              ScriptedReply::envelope_with_success(
                  200, Json{{"token", "T-new"}, {"refreshToken", "R-new"}}));
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({record("b1", "rb")})));

  // Holding the request client's lock makes every request wait until the guard is reset.
  std::optional<MutexGuard<im_request_client::ImRequestClient>> client(
      data_.request_client->lock_blocking());
  ASSERT_TRUE(list().ok());  // answered from the table; its refresh now waits for the client
  // u2 signs in: its tokens, its database, then the session.
  set_client_tokens("T2", "R2");
  ASSERT_TRUE(run(repository::switch_to_user_database(*data_.db, "u2", false, switch_env_)).ok());
  store_tokens("u2", "T2", "R2");
  set_session("u2", "T2", "R2");
  // Releasing the lock lets the waiting refresh run only after u2's tokens, database and session
  // are all in place.
  client.reset();

  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(stored("u1").empty());
  EXPECT_TRUE(stored("u2").empty());
  // u1's renewed pair must not have been written into u2's database as a row for u1.
  EXPECT_EQ(stored_tokens("u1"), std::nullopt);
  EXPECT_EQ(stored_tokens("u2"),
            std::make_pair(std::optional<std::string>("T2"), std::optional<std::string>("R2")));
  // u1's own database still holds exactly its earlier row and its original token.
  auto u1_db = configuration::connect_database(data_dir_, std::string("u1"));
  ASSERT_TRUE(u1_db.ok());
  auto rows = repository::find_contacts_by_login_uid(*u1_db, "u1");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "c1");
  auto u1_tokens = repository::find_user_by_id(*u1_db, "u1");
  EXPECT_EQ((*u1_tokens)->token, std::optional<std::string>("T1"));
}

TEST_F(Contacts, AnotherUsersTokensAreNeverSentForTheUserACallStartedWith) {
  // u1 has a stored row, so list answers at once and queues a refresh.
  store({row("c1", "r1", "u1")});
  data_.credentials->install("u1", "T1", "R1");
  LogCapture logs;
  std::optional<MutexGuard<im_request_client::ImRequestClient>> client(
      data_.request_client->lock_blocking());
  ASSERT_TRUE(list().ok());  // answered from the table; its refresh waits for the client
  auto hidden = start(run_hide_contact(data_, HideContactRequest{"r1", true}));
  while (data_.request_client->waiting() < 2) std::this_thread::yield();
  // u2's sign-in has set its pair but not yet its session.
  data_.credentials->install("u2", "T2", "R2");
  client.reset();

  auto refused = hidden.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Signed-in user changed during the request");
  // What callers decide on: the call was dropped unsent, not refused by anyone.
  auto owner = run(session_of(data_).begin_call());
  // The session is still u1's while the pair now belongs to u2, so even a call begun after the
  // change is dropped before sending and reported as Cancelled.
  auto unsent = run(session::exchange<bool>(session_of(data_), owner,
                                            im_request_client::ImUrl::SetHide, "{}", std::nullopt));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().text(), "Signed-in user changed during the request");
  EXPECT_EQ(unsent.error().kind(), AppError::Kind::Cancelled);
  ASSERT_TRUE(syncs_->wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(logs.count(logging::Level::Error,
                       "Background contact sync failed: Signed-in user changed during the request"),
            1u);
  // Neither request reached the backend, and the stored row keeps its unset hide flag.
  EXPECT_TRUE(backend_.requests_to(kList).empty());
  EXPECT_TRUE(backend_.requests_to(kHide).empty());
  EXPECT_EQ(stored("u1"), (Pairs{{"c1", "r1"}}));
  EXPECT_EQ(stored_hide("r1"), std::nullopt);

  // Once the session is u2's, u2's calls go out with u2's pair.
  set_session("u2", "T2", "R2");
  backend_.enqueue("POST", kHide, ScriptedReply::envelope_with_success(200, Json(true)));
  ASSERT_TRUE(hide("r9", true).ok());
  ASSERT_EQ(backend_.requests_to(kHide).size(), 1u);
  EXPECT_EQ(backend_.requests_to(kHide)[0].header("token"), "T2");
}

TEST_F(Contacts, RenewedTokensAreStoredOnlyAfterASuccess) {
  store_tokens("u1", "T1", "R1");
  set_client_tokens("T1", "R1");
  // This handler answers every refresh until it is replaced further below.
  backend_.on("POST", kRefresh,
              ScriptedReply::envelope_with_success(
                  200, Json{{"token", "T-new"}, {"refreshToken", "R-new"}}));
  // The 406 reply makes the call renew the pair to T-new and retry, and the retry then fails with
  // "busy".
  backend_.enqueue("GET", kList, ScriptedReply::envelope_with_success(406));
  backend_.enqueue("GET", kList, ScriptedReply::envelope_with_success(500, std::nullopt, "busy"));
  auto failed = list();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "busy");
  // Because the call failed, the renewed pair is not written to the stored row, which still holds
  // T1 and R1.
  EXPECT_EQ(stored_tokens("u1"),
            std::make_pair(std::optional<std::string>("T1"), std::optional<std::string>("R1")));

  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({record("c1", "r1")})));
  ASSERT_TRUE(list().ok());
  // The pair the failed call renewed differs from this call's snapshot only if it renews
  // again; here the client already holds T-new, so nothing changed during this call.
  EXPECT_EQ(backend_.requests_to(kList).back().header("token"), "T-new");

  backend_.enqueue("GET", kList, ScriptedReply::envelope_with_success(406));
  backend_.on(
      "POST", kRefresh,
      ScriptedReply::envelope_with_success(200, Json{{"token", "T-3"}, {"refreshToken", "R-3"}}));
  // The owner is taken before this call's 406 and renewal, so the call itself changes the pair
  // and, since it succeeds, stores T-3.
  auto owner = run(session_of(data_).begin_call());
  backend_.enqueue("GET", kList, ScriptedReply::text(list_body({record("c1", "r1")})));
  ASSERT_TRUE(run(fetch_and_store_contacts(owner, session_of(data_))).ok());
  EXPECT_EQ(stored_tokens("u1"),
            std::make_pair(std::optional<std::string>("T-3"), std::optional<std::string>("R-3")));
}

// --- Hiding ----------------------------------------------------------------------------

TEST_F(Contacts, HideWritesTheFlagOnlyWhenTheBackendAnswersWithData) {
  struct Case {
    const char* name;
    bool hide;
    // nullopt means the reply carries no data key at all, which is different from a data key set
    // to null.
    std::optional<Json> data;  // nullopt: no `data`
    bool row;
    std::optional<std::string> error;
  };
  // The stored row starts with the opposite flag, so a write shows.
  const Case cases[] = {
      {"true, row", false, Json(true), true, std::nullopt},
      {"false, row", true, Json(false), true, std::nullopt},
      {"absent, row", false, std::nullopt, true, "Failed to hide contact"},
      {"null, row", true, Json(nullptr), true, "Failed to hide contact"},
      {"true, no row", true, Json(true), false, std::nullopt},
      {"false, no row", false, Json(false), false, std::nullopt},
      {"absent, no row", true, std::nullopt, false, "Failed to hide contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = data_.db->try_read();
      // Each case starts from an empty table, so rows from the previous case cannot affect the "no
      // row" cases.
      ASSERT_TRUE((*db)->execute("DELETE FROM im_contact").ok());
    }
    if (c.row) {
      Model m = row("c1", "r1", "u1");
      m.hide = !c.hide;
      m.contact_name = "Alice";
      // u2 gets a row for the same room, which shows that only the signed-in user's row is
      // written.
      store({m, row("c1", "r1", "u2")});
    }
    backend_.clear_requests();
    backend_.enqueue("POST", kHide,
                     c.data ? ScriptedReply::envelope_with_success(200, *c.data)
                            : ScriptedReply::envelope_with_success(200));
    LogCapture logs;
    auto got = hide("r1", c.hide);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(logs.count(logging::Level::Error, "Failed to hide contact: " + *c.error), 1u);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      // A successful hide replies with JSON null.
      EXPECT_EQ(text(got), "null");
    }
    auto sent = backend_.requests_to(kHide);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              std::string(R"({"roomId":"r1","hide":)") + (c.hide ? "true" : "false") + "}");
    if (c.row) {
      // On error, the stored flag keeps the opposite value it started with; on success, it takes
      // the requested one.
      EXPECT_EQ(stored_hide("r1"), c.error ? !c.hide : c.hide);
      auto db = data_.db->try_read();
      auto mine = repository::find_contact_by_room(**db, "r1", "u1");
      EXPECT_EQ((*mine)->contact_name, std::optional<std::string>("Alice"));
      auto other = repository::find_contact_by_room(**db, "r1", "u2");
      EXPECT_EQ((*other)->hide, std::nullopt) << "another user's row is untouched";
    } else {
      EXPECT_TRUE(stored("u1").empty()) << "hiding never creates a row";
    }
  }
}

TEST_F(Contacts, HideFailuresLeaveTheRow) {
  Model m = row("c1", "r1", "u1");
  m.hide = false;
  store({m});
  // A code other than 200 fails with the backend's msg text, even though data is true.
  backend_.enqueue("POST", kHide, ScriptedReply::envelope_with_success(500, Json(true), "denied"));
  EXPECT_EQ(hide("r1", true).error(), "denied");
  // A data value of the wrong type and a reply built with envelope instead of
  // envelope_with_success both fail to decode.
  for (auto reply : {ScriptedReply::envelope_with_success(200, Json("yes")),
                     ScriptedReply::envelope(200, Json(true))}) {
    backend_.enqueue("POST", kHide, reply);
    EXPECT_EQ(hide("r1", true).error(), "network_error: error decoding response body");
  }
  EXPECT_EQ(stored_hide("r1"), false);

  // The backend took the change but the table cannot be read.
  {
    auto db = data_.db->try_read();
    // Renaming the table makes the lookup that follows the backend's success fail, so the error
    // comes from the local database step.
    ASSERT_TRUE((*db)->execute("ALTER TABLE im_contact RENAME TO im_contact_gone").ok());
  }
  backend_.enqueue("POST", kHide, ScriptedReply::envelope_with_success(200, Json(true)));
  auto got = hide("r1", true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("Failed to find contact record: ", 0), 0u) << got.error();
}

TEST(HideContactRequest, ReadsTheObjectOrTheArrayAndWritesTheBodyInOrder) {
  // The argument may be an object, in any key order with unknown keys ignored, or a two-element
  // array of roomId then hide. Both encode with roomId first.
  for (const char* arg : {R"({"hide":true,"roomId":"r 1","x":0})", R"(["r 1",true])"}) {
    auto req = json::decode<HideContactRequest>(arg);
    ASSERT_TRUE(req.ok()) << req.error();
    EXPECT_EQ(json::encode(*req), R"({"roomId":"r 1","hide":true})");
  }
  // A missing hide, a hide that is not a bool and a key given twice are each rejected.
  for (const char* bad : {R"({"roomId":"r"})", R"({"roomId":"r","hide":1})",
                          R"({"roomId":"r","roomId":"s","hide":true})"}) {
    EXPECT_FALSE(json::decode<HideContactRequest>(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zephyn::command
