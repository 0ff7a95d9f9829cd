// The sign-in callback listener on its fixed port, 127.0.0.1:36677. These tests share the
// port, so CTest runs them one at a time (resource lock "oauth_port").
#include <gtest/gtest.h>

#include "oauth/oauth_support.h"

namespace zephyn::command::test {
namespace {

TEST_F(ListenerFixture, FixedPortServesAndRestartKeepsThePort) {
  auto first = start({});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->port, kOAuthPort);
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?secret=" + first->secret + "&token=a&refreshToken=b&uid=c HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, std::string>>{
                               {"oauth-token", "\"token=a&refreshToken=b&uid=c\""}}));

  auto second = start({});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->port, kOAuthPort);
  EXPECT_NE(second->secret, first->secret);
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?secret=" + first->secret + "&code=x HTTP/1.1\r\n\r\n"), kOAuthBadRequest);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(send_callback(kOAuthPort, "GET /?secret=" + second->secret + "&code=x HTTP/1.1\r\n\r\n"), kOAuthSuccessPage);
  EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"x\""}}));
}

TEST_F(ListenerFixture, FixedPortTakenByAnotherProgram) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), kOAuthPort));
  auto r = start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动本地授权服务失败(端口 36677 被占用): Address already in use");
}

}  // namespace
}  // namespace zephyn::command::test
