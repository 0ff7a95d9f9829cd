// The sign-in listener looks at the first 1024 bytes of a connection only: a secret that
// begins inside them but ends past them is cut, and the callback is refused.
#include <gtest/gtest.h>

#include "oauth/oauth_support.h"

namespace zephyn::command::test {
namespace {

OAuthServerOptions ephemeral() {
  OAuthServerOptions o;
  o.port = 0;
  return o;
}

TEST_F(ListenerFixture, OnlyTheFirst1024BytesAreRead) {
  auto started = start(ephemeral());
  ASSERT_TRUE(started) << started.error();
  const std::string s = started->secret;
  struct Case {
    const char* name;
    std::size_t secret_end;  // offset just past the secret's last byte
    bool accepted;
  };
  const Case cases[] = {
      {"secret ends on the last byte read", 1024, true},
      {"secret's last byte is the first one not read", 1025, false},
      {"secret starts inside and ends far past the limit", 1040, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lead = "GET /?code=k&p=";
    const std::string pad(c.secret_end - s.size() - lead.size() - std::string("&secret=").size(),
                          'x');
    std::string request = lead + pad + "&secret=" + s;
    ASSERT_EQ(request.size(), c.secret_end);
    // Nothing after the secret when it fits, so that no byte stays unread.
    if (!c.accepted) request += " HTTP/1.1\r\n\r\n";

    RawClient client(started->port);
    client.send(request);
    client.finish_sending();
    auto reply = client.read_all();
    ASSERT_TRUE(reply.has_value()) << "the listener did not close the connection";
    if (c.accepted) {
      EXPECT_EQ(*reply, kOAuthSuccessPage);
      EXPECT_EQ(events.take(),
                (std::vector<std::pair<std::string, std::string>>{{"gitee-auth-code", "\"k\""}}));
    } else {
      // Closing with unread bytes may reset the connection before the reply is read.
      EXPECT_TRUE(kOAuthBadRequest.starts_with(*reply)) << *reply;
      EXPECT_TRUE(events.take().empty());
    }
  }
  // The listener goes on.
  EXPECT_EQ(send_callback(started->port, "GET /?code=c&secret=" + s + " HTTP/1.1\r\n\r\n"),
            kOAuthSuccessPage);
  EXPECT_EQ(events.take().size(), 1u);
}

}  // namespace
}  // namespace zephyn::command::test
