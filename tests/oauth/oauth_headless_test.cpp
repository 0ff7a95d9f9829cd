// zephyn-headless with its sign-in listener on the fixed port: a browser's callback that
// arrives in a burst of silent connections and requests without the secret is answered and
// reaches the front end, and so is every other request of the burst.
#include <gtest/gtest.h>

#include <regex>

#include "oauth/oauth_support.h"
#include "support/headless_program.h"

namespace zephyn::command::test {
namespace {

TEST(OAuthHeadless, ACallbackInABurstOfBadConnectionsGetsThrough) {
  ASSERT_TRUE(allow_descriptors(4096));
  testing::FakeBackend backend;
  testing::HeadlessProgram program("zephyn-oauth-headless");
  program.write_settings(testing::kBaseSettings, testing::test_settings(backend.base_url()));
  auto app = program.start_ready();

  const std::string reply = app->invoke_raw("start_oauth_server");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      reply, m, std::regex(R"re("ok":\{"port":36677,"secret":"([0-9a-f-]{36})"\})re")))
      << reply;
  const std::string secret = m[1].str();

  constexpr int kCount = 1000, kCallback = 701;
  Burst burst(kOAuthPort);
  for (int i = 0; i < kCount; ++i) {
    const std::string request =
        i == kCallback
            ? "GET /?token=t1&refreshToken=r1&uid=7&secret=" + secret + " HTTP/1.1\r\n\r\n"
        : i % 2 == 1
            ? std::string("GET /?token=t2&secret=" + secret.substr(1) + " HTTP/1.1\r\n\r\n")
            : std::string();
    ASSERT_EQ(burst.open(request), i);
  }
  EXPECT_EQ(burst.reply(kCallback), std::string(kOAuthSuccessPage));
  auto event = app->wait_for(
      [](const nlohmann::json& l) { return l.contains("event") && l["event"] == "oauth-token"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "token=t1&refreshToken=r1&uid=7");
  int answered = 0;
  for (int i = 1; i < kCount; i += 2) {
    if (i != kCallback && burst.reply(i) == std::string(kOAuthBadRequest)) ++answered;
  }
  EXPECT_EQ(answered, kCount / 2 - 1);
  EXPECT_EQ(burst.reply(0), "");
  int events = 0;
  for (const auto& line : app->lines()) {
    if (line.contains("event") && line["event"] == "oauth-token") ++events;
  }
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace zephyn::command::test
