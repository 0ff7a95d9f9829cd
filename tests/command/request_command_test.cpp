// im_request_command and token persistence against the fake backend.
#include "command/request_command.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "session/token_store.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::ScriptedReply;

// Page path used by "getMsgPage", and the renewal path called after a 406 reply.
constexpr const char* kPage = "/im/chat/msg/page";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";

// Records where "relogin" went; the windows that exist are given.
struct ReloginRecorder {
  // Labels the exists-callback reports as open windows; tests set them before each call.
  std::vector<std::string> windows;
  std::vector<std::string> emitted;  // label, or "*" for every window
  ReloginSink sink() {
    // Both callables hold `this`, so the recorder must outlive every sink it hands out; the
    // fixture member relogin_ does.
    return ReloginSink{[this](std::string_view label) {
                         return std::find(windows.begin(), windows.end(), label) != windows.end();
                       },
                       [this](std::optional<std::string_view> label) {
                         emitted.push_back(label ? std::string(*label) : "*");
                       }};
  }
};

class ImRequestCommand : public testing::CommandFixture {
 protected:
  CommandResult call(std::string url, std::optional<json> body = std::nullopt,
                     std::optional<json> params = std::nullopt) {
    // run drives the command to completion against the fixture's data_ and backend, with the
    // recorder's sink for relogin events.
    return run(
        run_im_request(data_, std::move(url), std::move(body), std::move(params), relogin_.sink()));
  }
  ReloginRecorder relogin_;
};

TEST_F(ImRequestCommand, RepliesDataOrNullAndSendsTheQuery) {
  struct Case {
    const char* reply;
    json expected;
  };
  // A missing data field and a null one both reply null, while false stays false. The query comes
  // from params, and the body sent is "{}" even when null is passed.
  const Case cases[] = {
      {R"({"code":200})", nullptr},
      {R"({"code":200,"data":null})", nullptr},
      {R"({"code":200,"data":false})", false},
      {R"({"code":200,"data":{"list":[1,2]}})", json{{"list", {1, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    backend_.clear_requests();
    backend_.enqueue("GET", kPage, ScriptedReply::text(c.reply));
    auto got = call("getMsgPage", json(nullptr), json{{"roomId", "1"}});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
    auto sent = backend_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/im/chat/msg/page?roomId=1");
    EXPECT_EQ(sent[0].body, "{}");
  }
}

TEST_F(ImRequestCommand, UnknownKeyFailsBeforeAnythingIsSent) {
  set_session("u1", "t", "r");
  // Key lookup is exact: a different case, a leading space or an empty key is refused with
  // "Invalid URL: " plus the key.
  for (const char* key : {"getmsgpage", "GetMsgPage", " getMsgPage", ""}) {
    auto got = call(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), std::string("Invalid URL: ") + key);
  }
  // A signed-in session exists, yet nothing is sent and no relogin is raised for a refused key.
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_TRUE(relogin_.emitted.empty());
}

TEST_F(ImRequestCommand, RenewedPairIsStoredForTheSignedInUser) {
  set_session("u1", "t0", "r0");
  set_client_tokens("t0", "r0");
  // 406 starts a renewal: the POST to kRefresh, then the page again, consumed in queue order.
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(406));
  backend_.enqueue(
      "POST", kRefresh,
      ScriptedReply::envelope(200, json{{"token", "secret-t1"}, {"refreshToken", "secret-r1"}}));
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(200, json("ok")));
  LogCapture logs;
  auto got = call("getMsgPage");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, json("ok"));
  EXPECT_EQ(stored_tokens("u1"), std::make_pair(std::optional<std::string>("secret-t1"),
                                                std::optional<std::string>("secret-r1")));
  // The tokens carry the prefix "secret-" so that any leak into a captured log line can be found.
  EXPECT_FALSE(logs.contains("secret-")) << "no token may reach a log line";
}

TEST_F(ImRequestCommand, NothingIsStoredWithoutAChangeOrWithoutAUserOrAfterRemoveTokens) {
  struct Case {
    const char* name;
    std::string uid;
    std::optional<std::string> token, refresh;
  };
  // None of these stores anything, so the store stays empty across cases without a reset.
  const Case cases[] = {
      {"pair unchanged", "u1", "t0", "r0"},
      {"nobody signed in", "", "t0", "r0"},
      {"tokens removed", "u1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_session(c.uid, "t0", "r0");
    set_client_tokens(c.token, c.refresh);
    backend_.enqueue("GET", kPage, ScriptedReply::envelope(200));
    ASSERT_TRUE(call("getMsgPage").ok());
    EXPECT_FALSE(stored_tokens("u1").has_value());
  }
}

TEST_F(ImRequestCommand, SignInFailuresRaiseReloginWhereTheWindowsAre) {
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    std::string uid;
    std::string reply;
    std::string error;
    std::vector<std::string> emitted;
  };
  const std::string r401 = R"({"code":401,"msg":"x"})";
  // A relogin goes to "home", else "mobile-home", else every window ("*"), and only when a uid is
  // set. A msg holding the default sign-in phrase counts as a sign-in failure and is passed
  // through as the error. Other failures, and undecodable replies, raise nothing.
  const Case cases[] = {
      {"home first", {"mobile-home", "home"}, "u1", r401, "请重新登录", {"home"}},
      {"then mobile-home", {"login", "mobile-home"}, "u1", r401, "请重新登录", {"mobile-home"}},
      {"else everyone", {"login"}, "u1", r401, "请重新登录", {"*"}},
      {"nobody signed in", {"home"}, "", r401, "请重新登录", {}},
      {"msg asking to sign in again",
       {"home"},
       "u1",
       R"({"code":500,"msg":"会话失效，请重新登录吧"})",
       "会话失效，请重新登录吧",
       {"home"}},
      {"renewal without refresh token", {"home"}, "u1", R"({"code":406})", "请重新登录", {"home"}},
      {"other failure", {"home"}, "u1", R"({"code":500,"msg":"busy"})", "busy", {}},
      {"undecodable reply",
       {"home"},
       "u1",
       "<html>",
       "network_error: error decoding response body",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relogin_.windows = c.windows;
    relogin_.emitted.clear();
    // With no refresh token, a 406 cannot be renewed and counts as a sign-in failure.
    set_session(c.uid, "t0", "");
    set_client_tokens("t0", std::nullopt);
    backend_.enqueue("GET", kPage, ScriptedReply::text(c.reply));
    auto got = call("getMsgPage");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(relogin_.emitted, c.emitted);
  }
}

TEST_F(ImRequestCommand, ExhaustedRenewalsDoNotRaiseRelogin) {
  relogin_.windows = {"home"};
  set_session("u1", "t0", "r0");
  set_client_tokens("t0", "r0");
  // on() answers every request, so each retried page call gets 406 again and the renewals never
  // succeed.
  backend_.on("GET", kPage, ScriptedReply::envelope(406));
  backend_.on("POST", kRefresh, ScriptedReply::envelope(200, json{{"token", "tn"}}));
  auto got = call("getMsgPage");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "token过期，刷新token失败");
  EXPECT_TRUE(relogin_.emitted.empty());
  // The renewed access token is still kept for the user.
  EXPECT_EQ(stored_tokens("u1"),
            std::make_pair(std::optional<std::string>("tn"), std::optional<std::string>("r0")));
}

// A sign-in for another user that completes while the call waits for the client: the renewed
// pair belongs to the user the call ran for, the one signed in when it got the client.
TEST_F(ImRequestCommand, UserIsReadAgainOnceTheClientIsHeld) {
  set_session("u1", "t0", "r0");
  set_client_tokens("t0", "r0");
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(406));
  backend_.enqueue("POST", kRefresh,
                   ScriptedReply::envelope(200, json{{"token", "t2"}, {"refreshToken", "r2"}}));
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(200));

  // Holding the client makes the command queue; waiting() above zero shows it is parked. Switching
  // the session to u2 before unlocking is the race under test.
  auto held = data_.request_client->lock_blocking();
  auto pending =
      start(run_im_request(data_, "getMsgPage", std::nullopt, std::nullopt, relogin_.sink()));
  // The call has copied "u1" and now waits for the client.
  while (data_.request_client->waiting() == 0) std::this_thread::yield();
  set_session("u2", "t0", "r0");
  held.unlock();
  ASSERT_TRUE(pending.get().ok());
  EXPECT_EQ(stored_tokens("u2"),
            std::make_pair(std::optional<std::string>("t2"), std::optional<std::string>("r2")));
  EXPECT_FALSE(stored_tokens("u1").has_value());
}

// What a request path stores after a call made for `uid` that began with `before`: the pair
// the credentials hand over, through the one save path, with its report.
class TokenPersistence : public testing::CommandFixture {
 protected:
  // hand_over gives a pair only when it should be saved; the store result is dropped because only
  // the stored state is checked.
  void persist(const session::TokenSnapshot& before, const std::string& uid) {
    auto pair = data_.credentials->hand_over(before, uid);
    if (!pair) return;
    (void)run(session::store_token_pair(*data_.db, *pair, session::TokenReport::Logged));
  }
};

TEST_F(TokenPersistence, StoresOnlyAChangedCompletePairForASignedInUser) {
  struct Case {
    const char* name;
    session::TokenSnapshot before;
    session::TokenSnapshot now;
    std::string uid;
    bool stored;
  };
  const Case cases[] = {
      {"access token changed", {"a0", "r0"}, {"a1", "r0"}, "u1", true},
      {"refresh token changed alone", {"a0", "r0"}, {"a0", "r1"}, "u1", true},
      {"from nothing", {std::nullopt, std::nullopt}, {"a0", "r0"}, "u1", true},
      {"unchanged", {"a0", "r0"}, {"a0", "r0"}, "u1", false},
      {"tokens removed", {"a0", "r0"}, {std::nullopt, std::nullopt}, "u1", false},
      {"refresh token missing", {"a0", "r0"}, {"a1", std::nullopt}, "u1", false},
      {"nobody signed in", {"a0", "r0"}, {"a1", "r1"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Appending the case name gives each case its own uid, e.g. "u1-access token changed", so no
    // earlier case's entry can satisfy this probe; an empty uid stays empty.
    const std::string uid = c.uid.empty() ? "" : c.uid + "-" + c.name;
    set_client_tokens(c.now.first, c.now.second);
    LogCapture logs;
    persist(c.before, uid);
    // With no uid there is no key to read, so u1, which no case here stores under, serves as the
    // probe.
    const std::string probe = uid.empty() ? "u1" : uid;
    auto stored = stored_tokens(probe);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(stored->first, c.now.first);
      EXPECT_EQ(stored->second, c.now.second);
      // The log carries lengths only: "a1" and "r1" are 2 characters each, hence token_len 2 and
      // refresh_len 2.
      EXPECT_EQ(logs.count(logging::Level::Info, "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: " +
                                                     uid + ", token_len: 2, refresh_len: 2"),
                1u);
    } else {
      EXPECT_FALSE(logs.contains("[TOKEN_PERSIST]"));
    }
  }
}

// The pair a sign-in put in the client belongs to that user: a call made for another user
// stores nothing of it, whichever path hands it over.
TEST_F(TokenPersistence, APairIsStoredOnlyForTheUserItBelongsTo) {
  enum class Owner { Caller, Other, Unrecorded };
  struct Case {
    const char* name;
    Owner owner;
    bool stored;
  };
  const Case cases[] = {{"the caller's", Owner::Caller, true},
                        {"another user's", Owner::Other, false},
                        {"no owner recorded", Owner::Unrecorded, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = std::string("u1-") + c.name;
    // An empty owner means none was recorded, and such a pair is still stored for the caller.
    const std::string owner =
        c.owner == Owner::Caller ? uid : (c.owner == Owner::Other ? "u2" : "");
    data_.credentials->install(owner, "a1", "r1");
    persist({"a0", "r0"}, uid);
    EXPECT_EQ(stored_tokens(uid).has_value(), c.stored);
  }

  // The generic command after a renewal, with the pair of a user signed in meanwhile.
  set_session("u1", "t0", "r0");
  // The client's pair now belongs to u2 while the call runs for u1. The renewed t2/r2 is therefore
  // stored for neither user.
  data_.credentials->install("u2", "t0", "r0");
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(406));
  backend_.enqueue("POST", kRefresh,
                   ScriptedReply::envelope(200, json{{"token", "t2"}, {"refreshToken", "r2"}}));
  backend_.enqueue("GET", kPage, ScriptedReply::envelope(200));
  ReloginRecorder relogin;
  ASSERT_TRUE(
      run(run_im_request(data_, "getMsgPage", std::nullopt, std::nullopt, relogin.sink())).ok());
  EXPECT_FALSE(stored_tokens("u1").has_value());
  EXPECT_FALSE(stored_tokens("u2").has_value());
}

TEST_F(TokenPersistence, SnapshotCopiesThePair) {
  set_client_tokens("a", std::nullopt);
  // pair() returns copies; a missing refresh token stays empty instead of becoming an empty
  // string.
  auto snap = data_.credentials->pair();
  EXPECT_EQ(snap.first, "a");
  EXPECT_FALSE(snap.second.has_value());
}

}  // namespace
}  // namespace zephyn::command
