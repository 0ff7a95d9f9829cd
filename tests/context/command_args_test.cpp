// Commands registered with their declared values: the checks run in the declared order, the
// first failure is the reply with the context's own text, and the body gets exactly the
// values it declared.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "context/command_registry.h"
#include "context/services.h"
#include "support/async_test.h"
#include "support/headless_app.h"

namespace zephyn {
namespace {

using nlohmann::json;

// Takes AppData by value and does not use it. The probe echoes name and count, writing null when
// count is absent, so the reply shows exactly what the registry passed in.
CommandResult named(AppData, std::string name, std::optional<std::uint32_t> count) {
  return json{{"name", std::move(name)}, {"count", count ? json(*count) : json(nullptr)}};
}

// Takes the context last and echoes its command name, showing that the context arrives after the
// declared arguments when no AppData is involved.
CommandResult plain(std::string name, CommandContext& ctx) {
  return json{{"name", std::move(name)}, {"command", ctx.command()}};
}

// Returns the channel's id, so a case can check that the reference {"__channel": 7} reached the
// body as channel 7.
Awaitable<CommandResult> later(const AppData&, std::string name, shell::Channel events,
                               const CommandContext& ctx) {
  co_return json{{"name", std::move(name)}, {"channel", events.id()}, {"command", ctx.command()}};
}

// data_first declares only the arguments, and named's leading AppData is checked before them.
// args_first declares app_data after the arguments, so those are checked first. The channel probe
// checks its channel before AppData.
void register_probes(CommandRegistry& r) {
  r.add_sync<&named>(SyncCommandName{"data_first"}, arg<std::string, "name">,
                     arg<std::optional<std::uint32_t>, "count">);
  r.add_sync<&named>(SyncCommandName{"args_first"}, arg<std::string, "name">,
                     arg<std::optional<std::uint32_t>, "count">, app_data);
  r.add_sync<&plain>(SyncCommandName{"no_data"}, arg<std::string, "name">);
  r.add_async<&later>(AsyncCommandName{"channel_then_data"}, arg<std::string, "name">,
                      channel<"onEvent">, app_data);
}

class CommandArgs : public ::testing::Test {
 protected:
  // Only managed_ gets AppData, so calls made with managed=false produce the not-managed error.
  CommandArgs() { managed_->app_data.set(std::make_shared<AppData>()); }
  // Stops the runtime that drove the async probes before the members are destroyed.
  ~CommandArgs() override { runtime_.stop(); }

  // The reply as the page would see it: the value's text, or "error: <text>".
  std::string call(const std::string& command, json args, bool managed) {
    // Each call builds a fresh registry and context, so the cases do not affect one another.
    CommandRegistry registry;
    register_probes(registry);
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    CommandContext ctx(app_.app(), managed ? managed_ : bare_, std::move(inv));
    // Remains the reply if no entry carries the requested name.
    CommandResult reply = Err(std::string("no such probe"));
    for (const CommandEntry& e : registry.entries()) {
      if (e.name != command) continue;
      // Sync entries run directly. Async ones are driven to completion on the runtime's executor
      // through block_on, so both kinds yield a CommandResult here.
      reply = e.sync ? e.sync(ctx) : testing::block_on(runtime_.executor(), e.async(ctx));
    }
    // nlohmann::json objects keep their keys sorted, which is why expected replies list count
    // before name.
    return reply ? reply->dump() : "error: " + reply.error();
  }

  testing::HeadlessApp app_;
  std::shared_ptr<Services> bare_ = std::make_shared<Services>();     // AppData not registered yet
  std::shared_ptr<Services> managed_ = std::make_shared<Services>();  // AppData registered
  Runtime runtime_{1, 1};
};

TEST_F(CommandArgs, ChecksInDeclaredOrderAndHandsOverTheValues) {
  struct Case {
    std::string command;
    bool managed;
    json args;
    std::string reply;
  };
  // ok passes every check, while wrong fails both arguments, so whichever check runs first decides
  // the reply.
  const json ok = {{"name", "n"}, {"count", 3}};
  const json wrong = {{"name", 5}, {"count", "x"}};
  const std::string not_managed =
      "error: state not managed for field `state` on command `{}`. You must call `.manage()` "
      "before using this command";
  // fmt::runtime is needed because the format string is a runtime std::string, not a compile-time
  // literal.
  auto without_state = [&](std::string_view command) {
    return fmt::format(fmt::runtime(not_managed), command);
  };
  // A missing count and a null count both give null, and an empty JSON array as args counts as
  // missing every key. For the channel probe, a missing key and a plain number are each rejected
  // before AppData is looked at.
  const std::vector<Case> cases{
      // AppData first: its absence is reported before any argument.
      {"data_first", false, wrong, without_state("data_first")},
      {"data_first", true, ok, R"({"count":3,"name":"n"})"},
      {"data_first", true, {{"name", "n"}}, R"({"count":null,"name":"n"})"},
      {"data_first", true, {{"name", "n"}, {"count", nullptr}}, R"({"count":null,"name":"n"})"},
      {"data_first", true, json::object(),
       "error: invalid args `name` for command `data_first`: command data_first missing required "
       "key name"},
      {"data_first", true, wrong,
       "error: invalid args `name` for command `data_first`: invalid type: integer `5`, expected "
       "a string"},
      {"data_first",
       true,
       {{"name", "n"}, {"count", "x"}},
       "error: invalid args `count` for command `data_first`: invalid type: string \"x\", "
       "expected u32"},
      // AppData placed last: the arguments are checked before it.
      {"args_first", false, wrong,
       "error: invalid args `name` for command `args_first`: invalid type: integer `5`, expected "
       "a string"},
      {"args_first", false, ok, without_state("args_first")},
      {"args_first", true, ok, R"({"count":3,"name":"n"})"},
      // No AppData taken: none is needed, and the context comes last.
      {"no_data", false, ok, R"({"command":"no_data","name":"n"})"},
      {"no_data", false, json::array(),
       "error: invalid args `name` for command `no_data`: command no_data missing required key "
       "name"},
      // A channel among the values, asynchronously.
      {"channel_then_data",
       false,
       {{"name", "n"}},
       "error: command channel_then_data missing required key onEvent"},
      {"channel_then_data",
       false,
       {{"name", "n"}, {"onEvent", 7}},
       "error: invalid args `onEvent` for command `channel_then_data`: expected a channel "
       "reference"},
      {"channel_then_data",
       false,
       {{"name", "n"}, {"onEvent", {{"__channel", 7}}}},
       without_state("channel_then_data")},
      {"channel_then_data",
       true,
       {{"name", "n"}, {"onEvent", {{"__channel", 7}}}},
       R"({"channel":7,"command":"channel_then_data","name":"n"})"},
  };
  // The command and args are printed on failure, since several cases share a command name.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args, c.managed), c.reply) << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace zephyn
