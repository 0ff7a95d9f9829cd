// The command dispatcher: the 57 names and which are synchronous, exact matching, the
// refusal of other origins, and the replies of the bodies it holds itself.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/setup.h"
#include "lib_harness.h"

namespace zephyn {
namespace {

using nlohmann::json;
using testing::CoreHarness;

TEST(CommandTable, HoldsTheFiftySevenNamesSevenOfThemSynchronous) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 57u);
  std::set<std::string_view> names, sync;
  for (const auto& e : table) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_NE(e.sync == nullptr, e.async == nullptr) << e.name;
    EXPECT_GE(e.name.size(), 5u);
    EXPECT_LE(e.name.size(), 38u);
    if (e.sync) sync.insert(e.name);
    EXPECT_EQ(find_command(e.name), &e);
  }
  EXPECT_EQ(sync, (std::set<std::string_view>{"is_app_state_ready", "audio", "screenshot",
                                              "set_height", "default_window_icon",
                                              "cancel_directory_scan", "get_windows_scale_info"}));
  EXPECT_EQ(table.front().name, "is_app_state_ready");
  EXPECT_EQ(table.back().name, "hide_contact_command");
}

CommandResult sync_probe(CommandContext&) { return nlohmann::json(nullptr); }
Awaitable<CommandResult> async_probe(CommandContext) { co_return nlohmann::json(nullptr); }

// The names of the table carry their kind: a registration of the wrong kind, or under a bare
// text, does not compile. Names made by hand (below) are checked when the table is built.
template <class Name, class Body>
concept SyncRegistration = requires(CommandRegistry& r, Name n, Body b) {
  r.add_sync(n, b);
};
template <class Name, class Body>
concept AsyncRegistration = requires(CommandRegistry& r, Name n, Body b) {
  r.add_async(n, b);
};
static_assert(SyncRegistration<decltype(command_name::audio), SyncCommandBody>);
static_assert(!SyncRegistration<decltype(command_name::page_msg), SyncCommandBody>);
static_assert(AsyncRegistration<decltype(command_name::page_msg), AsyncCommandBody>);
static_assert(!AsyncRegistration<decltype(command_name::audio), AsyncCommandBody>);
static_assert(!SyncRegistration<const char*, SyncCommandBody>);
static_assert(!AsyncRegistration<std::string_view, AsyncCommandBody>);

TEST(CommandTable, RefusesRegistrationsThatDoNotFitTheDeclaredNames) {
  struct Case {
    RegisterCommands module;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](CommandRegistry& r) { r.add_async(AsyncCommandName{"no_such_command"}, &async_probe); },
       "no_such_command is not a declared command"},
      {[](CommandRegistry& r) {
         r.add_async(command_name::page_msg, &async_probe);
         r.add_async(command_name::page_msg, &async_probe);
       },
       "page_msg is registered twice"},
      {[](CommandRegistry& r) { r.add_async(AsyncCommandName{"audio"}, &async_probe); },
       "audio must be registered as synchronous"},
      {[](CommandRegistry& r) { r.add_sync(SyncCommandName{"page_msg"}, &sync_probe); },
       "page_msg must be registered as asynchronous"},
  };
  for (const auto& c : cases) {
    const RegisterCommands modules[] = {c.module};
    auto table = build_command_table(modules);
    ASSERT_FALSE(table) << c.error;
    EXPECT_EQ(table.error(), c.error);
  }
  // A registered body replaces the placeholder in place; the others stay "not built".
  const RegisterCommands modules[] = {
      [](CommandRegistry& r) { r.add_sync(command_name::audio, &sync_probe); }};
  auto table = build_command_table(modules);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 57u);
  EXPECT_EQ((*table)[3].name, "audio");
  EXPECT_EQ((*table)[3].sync, &sync_probe);
  EXPECT_EQ((*table)[1].async, &not_built);
}

TEST(CommandTable, MatchesWholeNamesByteForByte) {
  for (std::string_view miss :
       {std::string_view("Audio"), std::string_view("audio "), std::string_view(" audio"),
        std::string_view("audi"), std::string_view("audioo"), std::string_view("AUDIO"),
        std::string_view(""), std::string_view("abcd"),
        std::string_view("get_directory_usage_info_with_progresss"),
        std::string_view("page_msg\0", 9)}) {
    EXPECT_EQ(find_command(miss), nullptr) << miss;
  }
  EXPECT_NE(find_command("get_directory_usage_info_with_progress"), nullptr);
}

TEST(Dispatch, RoutesPageCallsAndRefusesOtherOrigins) {
  CoreHarness h;
  struct Case {
    std::string cmd;
    bool local;
    json reply;
  };
  const std::vector<Case> cases{
      {"is_app_state_ready", true, {{"ok", false}}},  // nothing registered the state
      {"is_app_state_ready", false, {{"error", "Command is_app_state_ready not allowed by ACL"}}},
      {"unknown_command", false, {{"error", "Command unknown_command not allowed by ACL"}}},
      {"unknown_command", true, {{"error", "Command unknown_command not found"}}},
      {"get_settings", true, {{"error", state_not_managed_text("get_settings")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.cmd, json::object(), c.local), c.reply) << c.cmd;
  // A command whose body has not landed says so.
  for (const auto& e : command_table()) {
    if (e.async == &not_built) {
      EXPECT_EQ(h.call(std::string(e.name)), (json{{"error", not_built_text(e.name)}})) << e.name;
    }
  }
}

// Calls that come faster than they are answered are started together: each is still answered
// once with its own reply, and a call after the burst is answered too (nothing is left waiting
// for a start that never comes).
TEST(Dispatch, EveryCallOfABurstIsAnsweredAndSoIsALoneCallAfterIt) {
  CoreHarness h;
  const std::vector<std::pair<std::string, std::string>> kinds{
      {"ws_get_state", R"({"ok":"DISCONNECTED"})"},
      {"get_settings", json{{"error", state_not_managed_text("get_settings")}}.dump()},
      {"is_app_state_ready", R"({"ok":false})"},
      {"ws_is_connected", R"({"ok":false})"},
      // Has a quick start, which declines here (no state): the body answers.
      {"query_chat_history", json{{"error", state_not_managed_text("query_chat_history")}}.dump()},
  };
  std::vector<std::future<std::string>> replies;
  for (std::size_t i = 0; i < 500; ++i)
    replies.push_back(h.call_later(kinds[i % kinds.size()].first));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    EXPECT_EQ(replies[i].get(), kinds[i % kinds.size()].second) << i;
  }
  auto lone = h.call_later("ws_get_state");
  ASSERT_EQ(lone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(lone.get(), R"({"ok":"DISCONNECTED"})");
}

TEST(Dispatch, DefaultWindowIconBecomesAResourceOfTheCallingWebview) {
  shell::Image icon;
  icon.width = 2;
  icon.height = 1;
  icon.rgba = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  CoreHarness with_icon("", {}, icon);
  auto reply = with_icon.call("default_window_icon");
  ASSERT_TRUE(reply["ok"].is_number_unsigned()) << reply.dump();
  auto image =
      with_icon.app().resources("login").get<shell::Image>(reply["ok"].get<shell::ResourceId>());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image->rgba, *icon.rgba);
  EXPECT_NE(image->rgba, icon.rgba);  // a copy: closing the resource leaves the icon alone
  EXPECT_NE(with_icon.call("default_window_icon")["ok"], reply["ok"]);

  CoreHarness without_icon;
  EXPECT_EQ(without_icon.call("default_window_icon"), (json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace zephyn
