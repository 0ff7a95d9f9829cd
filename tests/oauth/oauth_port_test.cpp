// The sign-in callback listener on its fixed port, 127.0.0.1:36677. These tests share the
// port, so CTest runs them one at a time (resource lock "oauth_port").
#include <gtest/gtest.h>

#include <regex>

#include "oauth/command_app.h"
#include "oauth/oauth_support.h"

namespace zephyn::command::test {
namespace {

// A second start on the same fixture state binds the fixed port again and draws a different
// secret. The first secret is then answered with the bad-request page and emits nothing. A
// callback carrying token, refreshToken and uid is emitted as "oauth-token", with that query text
// (without the secret) as a JSON string. One carrying code emits only the code, as
// "gitee-auth-code".
TEST_F(ListenerFixture, FixedPortServesAndRestartKeepsThePort) {
  auto first = start(OAuthServerOptions{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->port, kOAuthPort);
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?secret=" + first->secret +
                                          "&token=a&refreshToken=b&uid=c HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, std::string>>{
                               {"oauth-token", "\"token=a&refreshToken=b&uid=c\""}}));

  auto second = start(OAuthServerOptions{});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->port, kOAuthPort);
  EXPECT_NE(second->secret, first->secret);
  // The first start's secret still comes with a code, so it is the secret alone that is refused:
  // only the latest start's secret is accepted.
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?secret=" + first->secret + "&code=x HTTP/1.1\r\n\r\n"),
            kOAuthBadRequest);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(
      send_callback(kOAuthPort, "GET /?secret=" + second->secret + "&code=x HTTP/1.1\r\n\r\n"),
      kOAuthSuccessPage);
  EXPECT_EQ(events.take(),
            (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"x\""}}));
}

TEST_F(ListenerFixture, FixedPortTakenByAnotherProgram) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), kOAuthPort));
  auto r = start(OAuthServerOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "启动本地授权服务失败(端口 36677 被占用): Address already in use");
  EXPECT_EQ(r.error().kind(), AppError::Kind::Unavailable);
}

// This drives the listener through the command layer rather than the fixture. Before an
// OAuthServerState is registered, the command answers with the state-not-managed error. Once one
// is registered, the reply holds the fixed port and a 36-character secret of hex digits and
// dashes, and a callback with that secret reaches the application's "gitee-auth-code" listeners.
TEST(StartOAuthServerCommand, RepliesPortAndSecretAndEmitsToTheApplication) {
  CommandApp h;
  EXPECT_EQ(h.call("start_oauth_server", nlohmann::json::object()),
            nlohmann::json({{"error", state_not_managed_text("start_oauth_server")}}).dump());

  auto state = std::make_shared<OAuthServerState>();
  h.services().get<Registered<command::OAuthServerState>>().set(state);
  std::mutex mu;
  std::vector<std::string> heard;
  // heard is touched only under mu, both here and where the test reads it.
  h.app().listen("gitee-auth-code", [&](const shell::Event& e) {
    std::lock_guard lk(mu);
    heard.push_back(e.payload.dump());
  });

  const std::string reply = h.call("start_oauth_server", nlohmann::json::object());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      reply, m, std::regex(R"re(\{"ok":\{"port":36677,"secret":"([0-9a-f-]{36})"\}\})re")))
      << reply;
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?code=xyz&secret=" + m[1].str() + " HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(heard, std::vector<std::string>{"\"xyz\""});
  }

  // This test has no fixture destructor, so it stops the listener itself. It copies the task under
  // state->mu, then aborts and joins it outside the lock, before h and state go away.
  std::optional<Task> task;
  {
    std::lock_guard lk(state->mu);
    task = state->server_task;
  }
  ASSERT_TRUE(task);
  task->abort();
  zephyn::testing::block_on(h.app().runtime().executor(), task->join());
}

}  // namespace
}  // namespace zephyn::command::test
