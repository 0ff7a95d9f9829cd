// The IPC bridge's small parts: one reply per invocation, command keys, channel
// references and the writer that keeps records in their field order.
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zephyn::shell {
namespace {

using nlohmann::json;

TEST(Responder, OnlyTheFirstReplyOfAllCopiesIsSent) {
  std::vector<InvokeReply> sent;
  {
    Responder r("cmd", [&](InvokeReply reply) { sent.push_back(std::move(reply)); });
    Responder copy = r;
    EXPECT_TRUE(copy.resolve(1));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(copy.resolve(2));
    EXPECT_TRUE(r.replied());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0], json(1));
}

TEST(Responder, RacingRepliesFromManyThreadsSendOne) {
  std::atomic<int> sent{0};
  Responder r("cmd", [&](InvokeReply) { ++sent; });
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([r, i, &won] {
      if (r.resolve(i)) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(won.load(), 1);
}

TEST(Responder, ALostInvocationStillAnswersThePage) {
  std::vector<InvokeReply> sent;
  {
    Responder r("page_msg", [&](InvokeReply reply) { sent.push_back(std::move(reply)); });
  }
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_FALSE(sent[0].ok());
  EXPECT_EQ(sent[0].error(), dropped_reply_text("page_msg"));
}

TEST(PluginCommand, SplitsOnlyWellFormedKeys) {
  struct Case {
    std::string name;
    bool plugin;
    std::string module, command;
  };
  const std::vector<Case> cases{
      {"plugin:fs|read_file", true, "fs", "read_file"},
      {"plugin:clipboard-manager|write_text", true, "clipboard-manager", "write_text"},
      {"plugin:a|b|c", true, "a", "b|c"},
      {"plugin:|read_file", false, "", ""},
      {"plugin:fs|", false, "", ""},
      {"plugin:fs", false, "", ""},
      {"Plugin:fs|read_file", false, "", ""},
      {"fs|read_file", false, "", ""},
      {"get_settings", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parse_plugin_command(c.name);
    ASSERT_EQ(p.has_value(), c.plugin) << c.name;
    if (p) {
      EXPECT_EQ(p->module, c.module);
      EXPECT_EQ(p->command, c.command);
    }
  }
}

TEST(Channel, ArgumentsNameTheirChannelsByNumber) {
  std::vector<std::pair<std::uint64_t, json>> delivered;
  Invocation inv;
  inv.command = "send_msg";
  inv.args = {{"ok", {{"__channel", 7}}},
              {"bad", {{"__channel", "7"}}},
              {"negative", {{"__channel", -7}}},
              {"extra", {{"__channel", 7}, {"x", 1}}}};
  inv.channel_sink = [&](std::uint64_t id, const json& m) {
    delivered.emplace_back(id, m);
    return true;
  };
  auto ch = inv.channel("ok");
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(ch->send({{"n", 1}}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, 7u);

  EXPECT_EQ(inv.channel("missing").error(), "command send_msg missing required key missing");
  for (const char* key : {"bad", "negative", "extra"}) {
    EXPECT_EQ(inv.channel(key).error().rfind(
                  std::string("invalid args `") + key + "` for command `send_msg`", 0),
              0u);
  }
  EXPECT_FALSE(Channel().send(1));  // a channel without a page delivers nothing
}

TEST(WriteJson, RawRecordsKeepTheirKeyOrderWhereverTheyAre) {
  json value = {{"b", raw_json(R"({"z":1,"a":[2,"x"]})")},
                {"a", json::array({raw_json("null"), "q\"uote"})}};
  EXPECT_EQ(write_json(value), R"({"a":[null,"q\"uote"],"b":{"z":1,"a":[2,"x"]}})");
  EXPECT_EQ(write_json(json::binary({1, 2}, 3)), json::binary({1, 2}, 3).dump());
  EXPECT_EQ(write_json(json("\xff")), "\"\xef\xbf\xbd\"");  // invalid UTF-8 is replaced, not thrown
}

}  // namespace
}  // namespace zephyn::shell
