// The credentials against the fake backend and real database files: whose a pair is, what a
// call may send and where a renewed pair is stored (the ownership rule); one renewal for many
// expired requests; and what listeners hear.
#include "session/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repository/im_user_repository.h"
#include "session/token_store.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace zephyn::session {
namespace {

using im_request_client::ImRequestClient;
using im_request_client::ImUrl;
using im_request_client::RenewedPair;
using im_request_client::RequestError;
using nlohmann::json;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Paths the fake backend answers: the message page the tests request, and the endpoint that
// exchanges a refresh token for a new pair.
constexpr const char* kPage = "/im/chat/msg/page";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";

// Builds a client aimed at the fake backend and gives it the shared Credentials as its token
// source. Requests then carry the current token, and an expired one is renewed through the same
// object.
ImRequestClient client_for(const FakeBackend& backend, std::shared_ptr<Credentials> credentials) {
  im_request_client::HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  auto client = im_request_client::make_im_request_client(backend.base_url(), "Basic x", options);
  client.tokens = std::move(credentials);
  return client;
}

// The page answers 406 to the expired token and its data to the renewed one; the refresh
// endpoint gives the renewed pair.
void serve_expiring(FakeBackend& backend, const std::string& expired, const std::string& renewed) {
  // Any other token gets 401, so a request sent with neither token shows up as a failed reply.
  backend.on("GET", kPage, [expired, renewed](const RecordedRequest& r) {
    if (r.header("token") == expired) return ScriptedReply::envelope(406);
    if (r.header("token") == renewed) return ScriptedReply::envelope(200, json("page"));
    return ScriptedReply::envelope(401);
  });
  backend.on("POST", kRefresh,
             ScriptedReply::envelope(200, json{{"token", renewed}, {"refreshToken", "r1"}}));
}

// Counts page requests that carried the given token header; each comparison adds 0 or 1.
std::size_t sent_with(const FakeBackend& backend, const std::string& token) {
  std::size_t n = 0;
  for (const auto& r : backend.requests_to(kPage)) n += r.header("token") == token;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The ownership rule

TEST(OwnershipRule, DecidesWhatACallSendsAndWhereItsRenewedPairIsStored) {
  struct Case {
    const char* name;
    std::string owner;     // whose the pair is ("": no sign-in recorded one)
    std::string caller;    // whom the call is made for ("": nobody signed in)
    bool switch_database;  // another user's database is opened before the pair is stored
    bool sent;
    std::optional<std::string> stored_for;  // whose file holds the renewed pair, if any
  };
  // Reading a row: owner u2 with caller u1 means the pair is someone else's, so nothing is sent
  // and no file gets a row. With no owner recorded, the pair serves anyone, and the renewed pair
  // goes to the caller's file if there is a caller.
  const Case cases[] = {
      {"same user", "u1", "u1", false, true, "u1"},
      {"no owner recorded", "", "u1", false, true, "u1"},
      {"switched user", "u2", "u1", false, false, std::nullopt},
      {"signed out while a user's pair is held", "u1", "", false, false, std::nullopt},
      {"signed out, no owner recorded", "", "", false, true, std::nullopt},
      {"renewal during a switch", "u1", "u1", true, true, std::nullopt},
  };
  Runtime runtime(2, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    serve_expiring(backend, "t0", "t1");
    testing::TempDir dir("zephyn-session-test");
    auto file_of = [&](const std::string& uid) {
      return testing::migrated_database(
          dir.path(), uid.empty() ? std::nullopt : std::optional<std::string>(uid));
    };
    // The database starts as the caller's file; an empty caller opens the file made without a uid.
    AsyncRwLock<configuration::DatabaseConnection> db(file_of(c.caller));
    auto credentials = std::make_shared<Credentials>();
    credentials->install(c.owner, "t0", "r0");
    ImRequestClient client = client_for(backend, credentials);
    // Records whom the call is for and which file was open when it was made. store_renewed_pair
    // receives this with the pair; in the switch case a different file is open by then, and no
    // file gets the row.
    const CallOwner call{c.caller, db.read_blocking()->path()};

    ASSERT_EQ(credentials->belongs_to(c.caller), c.sent);
    if (c.sent) {
      // Taken before the request so hand_over can tell whether the request renewed the pair.
      const TokenSnapshot before = credentials->pair();
      auto reply =
          im_request_client::send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_EQ(**reply, json("page"));
      auto pair = credentials->hand_over(before, c.caller);
      // Swaps the open database for u9's after the renewal and before the store.
      if (c.switch_database) *db.write_blocking() = file_of("u9");
      if (pair) testing::block_on(runtime.executor(), store_renewed_pair(db, call, *pair));
      // The in-memory pair is the renewed one whether or not it was written to a file.
      EXPECT_EQ(credentials->pair(), (TokenSnapshot{"t1", "r1"}));
    }
    // A sent call makes two page requests, the refused one with t0 and the retry with t1, plus
    // exactly one refresh.
    EXPECT_EQ(backend.requests_to(kPage).size(), c.sent ? 2u : 0u);
    EXPECT_EQ(backend.requests_to(kRefresh).size(), c.sent ? 1u : 0u);

    // Every file the case touched, and the renewed pair wherever it went.
    for (const std::string uid : {"u1", "u2", "u9", ""}) {
      // Opens every file the case could have touched, including u9's and the one without a uid. A
      // row is expected only for the stored user, only in that user's own file, and it must hold
      // t1.
      auto conn = file_of(uid);
      for (const std::string id : {"u1", "u2", ""}) {
        auto row = repository::find_user_by_id(conn, id);
        ASSERT_TRUE(row.ok());
        const bool expected = c.stored_for == uid && id == uid;
        EXPECT_EQ(row->has_value(), expected) << "file of '" << uid << "', row '" << id << "'";
        if (expected) {
          EXPECT_EQ((*row)->token, std::optional<std::string>("t1"));
        }
      }
    }
  }
  // Stopped once, after every case has run its store on the runtime's executor.
  runtime.stop();
}

// hand_over gives a pair only when it differs from the snapshot and has a refresh token; a changed
// refresh token alone counts. After clear, nothing is handed over, the owner is empty, and
// belongs_to is true for any caller, as in the no-owner cases above.
TEST(OwnershipRule, AnUnchangedOrIncompletePairIsNotHandedOver) {
  struct Case {
    const char* name;
    TokenSnapshot before;
    TokenSnapshot now;
    bool handed;
  };
  const Case cases[] = {
      {"access token changed", {"a0", "r0"}, {"a1", "r0"}, true},
      {"refresh token changed alone", {"a0", "r0"}, {"a0", "r1"}, true},
      {"from nothing", {std::nullopt, std::nullopt}, {"a0", "r0"}, true},
      {"unchanged", {"a0", "r0"}, {"a0", "r0"}, false},
      {"refresh token missing", {"a0", "r0"}, {"a1", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials credentials;
    credentials.install("u1", c.now.first, c.now.second);
    // The snapshot passed in stands for the pair before a request; the installed pair stands for
    // the pair after it.
    auto pair = credentials.hand_over(c.before, "u1");
    ASSERT_EQ(pair.has_value(), c.handed);
    if (pair) {
      EXPECT_EQ(pair->uid, "u1");
      EXPECT_EQ(pair->token, *c.now.first);
      EXPECT_EQ(pair->refresh_token, *c.now.second);
    }
  }
  Credentials cleared;
  cleared.install("u1", "a1", "r1");
  cleared.clear();
  EXPECT_FALSE(cleared.hand_over({"a0", "r0"}, "u1").has_value());
  EXPECT_EQ(cleared.owner(), "");
  EXPECT_TRUE(cleared.belongs_to("anyone"));
}

// ---------------------------------------------------------------------------------------------
// One renewal at a time

TEST(SingleFlight, TenRequestsExpiredAtOnceMakeOneRenewal) {
  FakeBackend backend;
  serve_expiring(backend, "t0", "t1");
  // The renewal goes out only once all ten requests have been refused with the same token.
  Credentials::Exchange exchange = [&backend](const ImRequestClient& c,
                                              const std::optional<std::string>& refresh) {
    // Holds the exchange until the backend has seen ten page requests; the expectation fails the
    // test if they never all arrive.
    EXPECT_TRUE(backend.wait_for_requests(10));
    return im_request_client::exchange_refresh_token(c, refresh);
  };
  // Built with a custom exchange; the other tests use the default one or a scripted one.
  auto credentials = std::make_shared<Credentials>(exchange);
  credentials->install("u1", "t0", "r0");
  // Shared by the ten callers without the mutex that serialises calls in the program.
  ImRequestClient client = client_for(backend, credentials);

  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      auto reply =
          im_request_client::send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
      if (reply.ok() && *reply && **reply == json("page")) ++answered;
    });
  }
  for (auto& t : callers) t.join();

  EXPECT_EQ(answered.load(), 10);
  EXPECT_EQ(backend.requests_to(kRefresh).size(), 1u);
  // Each caller sent once with t0 and once with t1, while only one refresh went out.
  EXPECT_EQ(sent_with(backend, "t0"), 10u);
  EXPECT_EQ(sent_with(backend, "t1"), 10u);
  EXPECT_EQ(credentials->pair(), (TokenSnapshot{"t1", "r1"}));
}

// A gate holds one renewal open. The nine later callers must queue behind it, as
// waiting_for_renewal shows, and each gets the same outcome. On refusal, every caller gets the
// sign-in-again error and the pair stays t0/r0.
TEST(SingleFlight, CallersWaitForTheRenewalUnderWayAndShareItsOutcome) {
  struct Case {
    const char* name;
    Result<RenewedPair, RequestError> outcome;
    TokenSnapshot after;
  };
  const Case cases[] = {
      {"renewed", RenewedPair{"t1", std::string("r1")}, {"t1", "r1"}},
      {"refused", Err(RequestError::sign_in_again()), {"t0", "r0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> exchanges{0};
    // The exchange counts itself and waits on the gate, so the test controls when the single
    // renewal finishes.
    Credentials credentials([&](const ImRequestClient&, const std::optional<std::string>& refresh) {
      EXPECT_EQ(refresh, "r0");
      ++exchanges;
      open.wait();
      return c.outcome;
    });
    credentials.install("u1", "t0", "r0");
    // The version seen when the pair was installed. renew_after with this version asks for a
    // renewal only while that version is still current.
    const std::uint64_t seen = credentials.token_for_request().version;
    const ImRequestClient client;

    std::vector<std::future<Result<void, RequestError>>> results;
    // Only this thread pushes into results; the async tasks share credentials and client by
    // reference.
    auto renew = [&] {
      results.push_back(
          std::async(std::launch::async, [&] { return credentials.renew_after(client, seen); }));
    };
    renew();
    while (exchanges.load() == 0) std::this_thread::yield();
    // The other nine start only after the first has entered the exchange, so they find it already
    // under way.
    for (int i = 0; i < 9; ++i) renew();
    while (credentials.waiting_for_renewal() < 9) std::this_thread::yield();
    // Opened only after all nine are counted as waiting, so none of them can start an exchange of
    // its own.
    gate.set_value();

    for (auto& r : results) {
      auto got = r.get();
      EXPECT_EQ(got.ok(), c.outcome.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().text(), "请重新登录");
      }
    }
    EXPECT_EQ(exchanges.load(), 1);
    EXPECT_EQ(credentials.pair(), c.after);
    if (c.outcome.ok()) {
      // A request sent before the renewal and refused after it only sends again.
      EXPECT_TRUE(credentials.renew_after(client, seen).ok());
      // The second renew_after found a newer version than seen, so it did not call the exchange
      // again.
      EXPECT_EQ(exchanges.load(), 1);
    }
  }
}

// An install made while the exchange runs wins. The renewal still returns ok, but its t1/r1 is
// dropped, the owner becomes u2, and listeners hear two installs and no renewal.
TEST(SingleFlight, APairInstalledDuringARenewalIsKept) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> entered{false};
  Credentials credentials([&](const ImRequestClient&, const std::optional<std::string>&) {
    entered = true;
    open.wait();
    return Result<RenewedPair, RequestError>(RenewedPair{"t1", std::string("r1")});
  });
  std::vector<PairChange> heard;
  credentials.subscribe([&](PairChange change) { heard.push_back(change); });
  credentials.install("u1", "t0", "r0");
  const ImRequestClient client;
  auto renewal = std::async(std::launch::async, [&] {
    return credentials.renew_after(client, credentials.token_for_request().version);
  });
  while (!entered.load()) std::this_thread::yield();
  credentials.install("u2", "T2", "R2");  // another user signs in meanwhile
  gate.set_value();
  EXPECT_TRUE(renewal.get().ok());
  EXPECT_EQ(credentials.pair(), (TokenSnapshot{"T2", "R2"}));
  EXPECT_EQ(credentials.owner(), "u2");
  EXPECT_EQ(heard, (std::vector<PairChange>{PairChange::Installed, PairChange::Installed}));
}

// ---------------------------------------------------------------------------------------------
// Listeners and the pair the front end was given

TEST(Listeners, HearEveryChangeOfThePairAndNothingElse) {
  FakeBackend backend;
  // Scripted replies used in order: the first refresh succeeds with a token only, and the second
  // reports failure.
  backend.enqueue("POST", kRefresh, ScriptedReply::envelope(200, json{{"token", "t1"}}));
  backend.enqueue("POST", kRefresh, ScriptedReply::json(json{{"success", false}}));
  auto credentials = std::make_shared<Credentials>();
  std::vector<PairChange> heard;
  credentials->subscribe([&](PairChange change) { heard.push_back(change); });
  const ImRequestClient client = client_for(backend, credentials);

  credentials->install("u1", "t0", "r0");
  credentials->issue("t0", "r0");  // what the front end is told is no change of the pair
  ASSERT_TRUE(im_request_client::refresh_access_token_blocking(client).ok());
  ASSERT_FALSE(im_request_client::refresh_access_token_blocking(client).ok());
  credentials->clear();
  // Neither issue nor the failed refresh reaches listeners, so they hear only install, renew and
  // clear.
  EXPECT_EQ(heard, (std::vector<PairChange>{PairChange::Installed, PairChange::Renewed,
                                            PairChange::Cleared}));
  // The front end's pair stays what it was given.
  EXPECT_EQ(credentials->issued().token, "t0");
  EXPECT_EQ(credentials->issued().refresh_token, "r0");
}

// successor_of maps the token a connection was made with to the token now following it, but only
// while the pair still belongs to the same owner. Another sign-in, a clear, a token never held, or
// no token all give nullopt.
TEST(Listeners, ATokenIsFollowedOnlyWithinItsOwnersPair) {
  struct Case {
    const char* name;
    std::function<void(Credentials&)> then;
    std::optional<std::string> followed_from;  // the token a connection was made with
    std::optional<std::string> successor;
  };
  const Case cases[] = {
      {"renewed",
       [](Credentials& c) {
         ASSERT_TRUE(c.renew_after(ImRequestClient{}, c.token_for_request().version).ok());
       },
       "t-1", "t0"},
      {"installed again for the same user", [](Credentials& c) { c.install("u1", "t5", "r5"); },
       "t-1", "t5"},
      {"current already", [](Credentials&) {}, "t-1", "t-1"},
      {"another user signed in", [](Credentials& c) { c.install("u2", "T2", "R2"); }, "t-1",
       std::nullopt},
      {"removed", [](Credentials& c) { c.clear(); }, "t-1", std::nullopt},
      {"a token never held", [](Credentials&) {}, "elsewhere", std::nullopt},
      {"no token", [](Credentials&) {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every renewal in these cases yields t0 with no refresh token.
    Credentials credentials([](const ImRequestClient&, const std::optional<std::string>&) {
      return Result<RenewedPair, RequestError>(RenewedPair{"t0", std::nullopt});
    });
    credentials.install("u1", "t-1", "r-1");
    c.then(credentials);
    EXPECT_EQ(credentials.successor_of(c.followed_from), c.successor);
  }
}

}  // namespace
}  // namespace zephyn::session
