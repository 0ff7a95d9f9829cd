// The sign-in callback listener on a port of the test's choosing: request handling as pure
// functions, then raw TCP clients against a running listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "oauth/oauth_support.h"

namespace zephyn::command::test {
namespace {

constexpr const char* kSecret = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(OAuthParam, FindsFirstPlainSubstring) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"GET /?a=1&secret=s1&b=2 HTTP/1.1", "secret=", "s1"},
      {"GET /?secret=s1 HTTP/1.1", "secret=", "s1"},  // ends at the space
      {"GET /?secret=s1", "secret=", "s1"},           // ends at the end
      {"GET /?secret=&x=1 HTTP/1.1", "secret=", ""},
      {"GET /?x=1 HTTP/1.1", "secret=", ""},  // absent
      {"GET /?mysecret=a&secret=b HTTP/1.1",
       "secret=", "a"},  // a longer name that ends alike counts
      {"GET /?refreshToken=r&token=t HTTP/1.1",
       "token=", "t"},  // case-sensitive: not inside refreshToken
      {"GET /?secret=a&secret=b HTTP/1.1", "secret=", "a"},   // first occurrence only
      {"GET /?token=a%2Bb+c HTTP/1.1", "token=", "a%2Bb+c"},  // never decoded
      {"GET / HTTP/1.1\r\nX: secret=h\r\n\r\n",
       "secret=", "h\r\n\r\n"},  // header lines too; line ends do not stop it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(oauth_param(c.text, c.name), c.want);
  }
}

TEST(OAuthCallback, RepliesAndEvents) {
  using Event = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string request;
    std::string_view reply;
    Event event;
  };
  const std::string s = kSecret;
  const std::vector<Case> cases = {
      {"token pair", "GET /cb?secret=" + s + "&token=t1&refreshToken=r1&uid=u1 HTTP/1.1\r\n\r\n",
       kOAuthSuccessPage, Event{{"oauth-token", "token=t1&refreshToken=r1&uid=u1"}}},
      {"token alone", "GET /?token=t1&secret=" + s + " HTTP/1.1", kOAuthSuccessPage,
       Event{{"oauth-token", "token=t1&refreshToken=&uid="}}},
      {"code", "GET /gitee?code=abc&secret=" + s + " HTTP/1.1", kOAuthSuccessPage,
       Event{{"gitee-auth-code", "abc"}}},
      {"token wins over code", "GET /?code=c&token=t&secret=" + s + " HTTP/1.1", kOAuthSuccessPage,
       Event{{"oauth-token", "token=t&refreshToken=&uid="}}},
      {"neither", "GET /?secret=" + s + " HTTP/1.1", kOAuthPlainOk, std::nullopt},
      {"POST body", "POST /x HTTP/1.1\r\n\r\nsecret=" + s + "&code=k", kOAuthSuccessPage,
       Event{{"gitee-auth-code", "k"}}},
      {"encoded values forwarded", "GET /?secret=" + s + "&code=a%2Bb HTTP/1.1", kOAuthSuccessPage,
       Event{{"gitee-auth-code", "a%2Bb"}}},
      {"wrong secret", "GET /?secret=" + s.substr(0, 35) + "f&token=t HTTP/1.1", kOAuthBadRequest,
       std::nullopt},
      {"longer secret", "GET /?secret=" + s + "0&token=t HTTP/1.1", kOAuthBadRequest, std::nullopt},
      {"prefix of the secret", "GET /?secret=" + s.substr(0, 10) + "&token=t HTTP/1.1",
       kOAuthBadRequest, std::nullopt},
      {"missing secret", "GET /?token=t HTTP/1.1", kOAuthBadRequest, std::nullopt},
      {"empty request", "", kOAuthBadRequest, std::nullopt},
      {"upper-case name", "GET /?SECRET=" + s + "&token=t HTTP/1.1", kOAuthBadRequest,
       std::nullopt},
      {"secret cut by the read limit", std::string(1024 - 20, 'x') + "&secret=" + s.substr(0, 12),
       kOAuthBadRequest, std::nullopt},
      {"invalid byte in the secret",
       "GET /?secret=" + utf8_lossy(s.substr(0, 35) + "\xff") + " HTTP/1.1", kOAuthBadRequest,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthCallbackOutcome out = handle_oauth_callback(c.request, s);
    EXPECT_EQ(out.reply, c.reply);
    EXPECT_EQ(out.event, c.event);
  }
}

TEST(OAuthCallback, ReplyBytes) {
  EXPECT_EQ(kOAuthBadRequest.size(), 94u);
  EXPECT_EQ(kOAuthPlainOk.size(), 19u);
  EXPECT_EQ(kOAuthSuccessPage.size(), 321u);
}

TEST(OAuthSecret, IsARandomVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto s = make_oauth_secret();
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::regex_match(*s, form)) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(OAuthSecret, MatchesExactlyOnly) {
  EXPECT_TRUE(secret_matches(kSecret, kSecret));
  EXPECT_FALSE(secret_matches("", kSecret));
  EXPECT_FALSE(secret_matches(std::string(kSecret) + "0", kSecret));
  EXPECT_FALSE(secret_matches(std::string(kSecret).substr(1), kSecret));
  std::string flipped = kSecret;
  flipped[35] = 'f';
  EXPECT_FALSE(secret_matches(flipped, kSecret));
}

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"你好", "你好"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe4\xbd"
       "a",
       r + "a"},                          // a truncated character is one replacement
      {"\xe4\xbd", r},                    // also at the end
      {"\xc0\xaf", r + r},                // overlong: two bytes that are never valid
      {"\xed\xa0\x80", r + r + r},        // surrogate
      {"\xf0\x9f\x98\x80\x80", "😀" + r},  // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.want);
  }
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

OAuthServerOptions ephemeral(Clock* clock = nullptr) {
  OAuthServerOptions o;
  o.port = 0;
  o.clock = clock;
  return o;
}

TEST_F(ListenerFixture, CallbacksOverTcpGiveExactRepliesAndEvents) {
  auto started = start(ephemeral());
  ASSERT_TRUE(started) << started.error();
  const auto port = started->port;
  const std::string s = started->secret;
  ASSERT_EQ(s.size(), 36u);

  EXPECT_EQ(send_callback(port, "GET /?secret=" + s +
                                    "&token=t1&refreshToken=r1&uid=42 HTTP/1.1\r\nHost: x\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, std::string>>{
                               {"oauth-token", "\"token=t1&refreshToken=r1&uid=42\""}}));

  EXPECT_EQ(send_callback(port, "GET /?code=g-1&secret=" + s + " HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take(),
            (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"g-1\""}}));

  EXPECT_EQ(send_callback(port, "GET /?secret=" + s + " HTTP/1.1\r\n\r\n"), kOAuthPlainOk);
  for (const std::string bad :
       {"GET /?secret=nope&token=t HTTP/1.1\r\n\r\n", "GET /?token=t HTTP/1.1\r\n\r\n", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(send_callback(port, bad), kOAuthBadRequest);
  }
  EXPECT_TRUE(events.take().empty());
}

TEST_F(ListenerFixture, SilentConnectionIsClosedAfterTheReadTimeout) {
  auto started = start(ephemeral(&clock));
  ASSERT_TRUE(started);

  RawClient silent(started->port);
  // The listener is reading once its time-out sleeps on the clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(clock.sleepers(), 1u);
  clock.advance(10s);
  auto reply = silent.read_all();
  ASSERT_TRUE(reply) << "the silent connection was not closed";
  EXPECT_EQ(*reply, "");

  EXPECT_EQ(
      send_callback(started->port, "GET /?code=c&secret=" + started->secret + " HTTP/1.1\r\n\r\n"),
      kOAuthSuccessPage);
  EXPECT_EQ(events.take().size(), 1u);
}

// Idle connections, however many, do not keep the browser's callback waiting: the clock is
// never advanced, so none of them ever reaches its read time-out.
TEST_F(ListenerFixture, ThousandIdleConnectionsThenACallbackIsAnsweredAtOnce) {
  ASSERT_TRUE(allow_descriptors(4096));
  auto started = start(ephemeral(&clock));
  ASSERT_TRUE(started) << started.error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(started->port);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }

  EXPECT_EQ(
      send_callback(started->port, "GET /?code=c&secret=" + started->secret + " HTTP/1.1\r\n\r\n"),
      kOAuthSuccessPage);
  EXPECT_EQ(events.take(),
            (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"c\""}}));
  // The oldest idle connection made room and was closed without a reply, once the kernel had
  // handed the silent ones over (after about three seconds).
  timeval tv{15, 0};
  setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);

  // The connections still served end once their peers close; none may be left asleep on the
  // clock when it goes.
  for (int fd : idle) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A burst of a thousand connections, every other one silent and the rest sending a request
// without the secret, with the browser's callback in the middle: every request that arrived
// is answered, the callback included; only silent connections are closed to make room. The
// clock stands still, so no read time-out helps.
TEST_F(ListenerFixture, EveryRequestOfABurstIsAnsweredWhileSilentConnectionsMakeRoom) {
  ASSERT_TRUE(allow_descriptors(4096));
  auto started = start(ephemeral(&clock));
  ASSERT_TRUE(started) << started.error();
  constexpr int kCount = 1000, kCallback = 501;
  {
    Burst burst(started->port);
    for (int i = 0; i < kCount; ++i) {
      const std::string request =
          i == kCallback ? "GET /?code=c&secret=" + started->secret + " HTTP/1.1\r\n\r\n"
          : i % 2 == 1   ? std::string("GET /?secret=nope&token=t HTTP/1.1\r\n\r\n")
                         : std::string();
      ASSERT_EQ(burst.open(request), i);
    }
    EXPECT_EQ(burst.reply(kCallback), std::string(kOAuthSuccessPage));
    EXPECT_EQ(events.take(),
              (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"c\""}}));
    int answered = 0;
    for (int i = 1; i < kCount; i += 2) {
      if (i != kCallback && burst.reply(i) == std::string(kOAuthBadRequest)) ++answered;
    }
    EXPECT_EQ(answered, kCount / 2 - 1);
    // The first silent connection was the first to make room, closed without a reply.
    EXPECT_EQ(burst.reply(0), "");
  }
  // The silent connections still served end once their peers close.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A browser connects, and writes its request only a moment later, while another program floods
// the listener with silent connections: five hundred before the browser connects and five
// hundred between its connection and its request, a thousand in all. The callback is answered and
// its event emitted every time, on the system clock, as the program runs it.
TEST_F(ListenerFixture, ACallbackWrittenAfterItsConnectionIsAnsweredDuringAFloodOfSilentOnes) {
  ASSERT_TRUE(allow_descriptors(4096));
  constexpr int kTries = 20, kFlood = 1000;
  int answered = 0;
  for (int t = 0; t < kTries; ++t) {
    SCOPED_TRACE(t);
    auto started = start(ephemeral());
    ASSERT_TRUE(started) << started.error();
    Burst burst(started->port);
    for (int i = 0; i < kFlood / 2; ++i) ASSERT_GE(burst.open(""), 0);
    const int browser = burst.open("");
    ASSERT_GE(browser, 0);
    for (int i = 0; i < kFlood / 2; ++i) ASSERT_GE(burst.open(""), 0);
    // The browser's own pause between connecting and writing, long enough for the listener to
    // take in the connections made meanwhile.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(burst.send(browser, "GET /cb?secret=" + started->secret + "&token=t" +
                                        std::to_string(t) +
                                        "&refreshToken=r&uid=u HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = burst.reply(browser);
    const auto emitted = events.take();
    EXPECT_EQ(reply, std::string(kOAuthSuccessPage));
    EXPECT_EQ(emitted,
              (std::vector<std::pair<std::string, std::string>>{
                  {"oauth-token", "\"token=t" + std::to_string(t) + "&refreshToken=r&uid=u\""}}));
    if (reply == std::string(kOAuthSuccessPage) && emitted.size() == 1) ++answered;
  }
  EXPECT_EQ(answered, kTries);
}

// Up to 256 connections are served at once: that many silent ones are all held open (each
// waits on its read time-out), and a callback arriving then makes room by closing one of them,
// the first handed over. Which one that is is the kernel's to say: silent connections wait
// there until their SYN-ACK timers fire, and timers that fire together go in no fixed order.
TEST_F(ListenerFixture, TwoHundredFiftySixSilentConnectionsAreHeldOpen) {
  ASSERT_TRUE(allow_descriptors(4096));
  auto started = start(ephemeral(&clock));
  ASSERT_TRUE(started) << started.error();
  {
    Burst burst(started->port);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(burst.open(""), i);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock.sleepers() < 256 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(clock.sleepers(), 256u);
    EXPECT_TRUE(burst.still_open(0));

    EXPECT_EQ(send_callback(started->port,
                            "GET /?code=c&secret=" + started->secret + " HTTP/1.1\r\n\r\n"),
              kOAuthSuccessPage);
    std::vector<int> closed;
    for (int i = 0; i < 256; ++i)
      if (!burst.still_open(i)) closed.push_back(i);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(burst.reply(closed[0]), "");
  }
  // The connections still served end once their peers close.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ListenerFixture, NewStartReplacesTheListenerAndItsSecret) {
  OAuthServerOptions o;
  o.port = free_port();
  auto first = start(o);
  ASSERT_TRUE(first) << first.error();
  Task first_task = current_task();

  // The old socket may still be closing: the second bind is the retry after the pause.
  auto second = start(o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->port, o.port);
  EXPECT_NE(second->secret, first->secret);
  zephyn::testing::block_on(runtime.executor(), first_task.join());
  EXPECT_TRUE(first_task.finished());

  EXPECT_EQ(send_callback(o.port, "GET /?token=t&secret=" + first->secret + " HTTP/1.1\r\n\r\n"),
            kOAuthBadRequest);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(send_callback(o.port, "GET /?token=t&secret=" + second->secret + " HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take().size(), 1u);
}

TEST_F(ListenerFixture, BusyPortFailsWithItsTextAndLeavesNoListener) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  OAuthServerOptions o;
  o.port = squatter.local_endpoint().port();
  auto r = start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("启动本地授权服务失败(端口 {} 被占用): Address already in use", o.port));
  EXPECT_EQ(r.error().kind(), AppError::Kind::Unavailable);
  std::lock_guard lk(state.mu);
  EXPECT_FALSE(state.server_task.has_value());
}

}  // namespace
}  // namespace zephyn::command::test
