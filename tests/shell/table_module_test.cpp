// Module commands bound as named functions: the declared values are taken in order and the
// first refusal is the reply, a failure's text is the reply word for word, and a body may be a
// member, take the call, answer by itself or run on the blocking pool.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/core_modules.h"
#include "shell/shell_harness.h"

namespace zephyn::shell {
namespace {

using bind::arg;
using bind::ArgKey;
using bind::channel;
using nlohmann::json;

// The thread the module's commands are called on, as `mark` saw it.
std::thread::id& main_thread() {
  static std::thread::id id;
  return id;
}

ModuleDone mark() {
  main_thread() = std::this_thread::get_id();
  return {};
}

ModuleReply join(std::string name, int count, std::optional<bool> loud) {
  std::string out;
  for (int i = 0; i < count; ++i) out += name;
  if (loud.value_or(false)) out += "!";
  return json(out);
}

ModuleDone refuse(std::string why) {
  if (why == "none") return {};
  return Err(ModuleError::not_found("nothing called " + why));
}

// Reads what it did not declare from the call, after its declared value.
ModuleReply echo_rest(int n, Call& call) {
  return json::array({n, call.inv.args.value("rest", json())});
}

// Answers by itself, later and from another thread, through the call's responder.
void later(std::string text, Call& call) {
  post_to_blocking_pool(call.app, [r = call.inv.responder, text] { r.resolve(text); });
}

ModuleReply pooled(std::string text) {
  return json(text + (std::this_thread::get_id() == main_thread() ? " here" : " on the pool"));
}

ModuleReply send_on(Channel c, std::string message) {
  c.send(message);
  return json(nullptr);
}

// An argument declaration of the module's own, with state: a number under `Key` no larger than its
// cap.
template <ArgKey Key>
struct Capped {
  using value_type = int;
  int cap;
  Result<int, ModuleError> take(const Call& call) const {
    auto n = call.arg<int>(Key.view());
    if (!n) return Err(ModuleError::argument_refusal(std::move(n).error()));
    if (*n > cap) return Err(ModuleError::limit("over " + std::to_string(cap)));
    return *n;
  }
};

ModuleReply twice(int n) { return json(2 * n); }

ModuleReply note_of(std::shared_ptr<std::string> note) { return json(*note); }

struct Counter {
  int seen = 0;
  ModuleReply add(int n) {
    seen += n;
    return json(seen);
  }
};

class TableBinding : public ::testing::Test {
 protected:
  TableBinding() : h_(builder(), granted()) {}

  static AppContext granted() {
    AppContext ctx;
    ctx.permission_check = [](std::string_view, std::string_view, std::string_view,
                              bool) -> Result<void, std::string> { return {}; };
    return ctx;
  }

  AppBuilder builder() {
    auto m = std::make_unique<TableModule>("t");
    m->on<&join>("join", arg<std::string, "name">, arg<int, "count">,
                 arg<std::optional<bool>, "loud">)
        .on<&refuse>("refuse", arg<std::string, "why">)
        .on<&echo_rest>("echo_rest", arg<int, "n">)
        .on<&later>("later", arg<std::string, "text">)
        .on<&mark>("mark")
        .on_blocking<&pooled>("pooled", arg<std::string, "text">)
        .on<&send_on>("send_on", channel<"c">, arg<std::string, "message">)
        .on<&twice>("twice", Capped<"n">{10})
        .on<&Counter::add>("add", &counter_, arg<int, "n">)
        .on<&note_of>("note_of", resource<std::string>);
    AppBuilder b;
    b.module(std::move(m));
    return b;
  }

  Counter counter_;
  Harness h_;
};

TEST_F(TableBinding, TheFirstRefusalInDeclaredOrderIsTheReply) {
  const std::vector<std::tuple<std::string, json, std::string>> cases{
      {"join", json::object(), "error command plugin:t|join missing required key name"},
      {"join", {{"count", "x"}}, "error command plugin:t|join missing required key name"},
      {"join",
       {{"name", 1}, {"count", "x"}},
       "error invalid args `name` for command `plugin:t|join`: invalid type: integer `1`, "
       "expected a string"},
      {"join", {{"name", "a"}}, "error command plugin:t|join missing required key count"},
      {"join",
       {{"name", "a"}, {"count", "x"}, {"loud", 3}},
       "error invalid args `count` for command `plugin:t|join`: invalid type: string \"x\", "
       "expected i32"},
      {"join",
       {{"name", "a"}, {"count", 2}, {"loud", 3}},
       "error invalid args `loud` for command `plugin:t|join`: invalid type: integer `3`, "
       "expected a boolean"},
      {"join", {{"name", "ab"}, {"count", 2}}, R"(ok "abab")"},
      {"join", {{"name", "a"}, {"count", 1}, {"loud", true}}, R"(ok "a!")"},
      // A declaration of the module's own refuses in its place, with its own text.
      {"twice", json::object(), "error command plugin:t|twice missing required key n"},
      {"twice", {{"n", 11}}, "error over 10"},
      {"twice", {{"n", 4}}, "ok 8"},
      {"send_on", {{"message", "hi"}}, "error command plugin:t|send_on missing required key c"},
      {"no_such", json::object(), "error t.no_such is not available on this platform"},
  };
  for (const auto& [cmd, args, want] : cases)
    EXPECT_EQ(h_.reply_text("plugin:t|" + cmd, args), want) << cmd << " " << args.dump();
}

TEST_F(TableBinding, AFailureIsItsTextAndADoneIsNull) {
  EXPECT_EQ(h_.reply_text("plugin:t|refuse", {{"why", "x"}}), "error nothing called x");
  EXPECT_EQ(h_.reply_text("plugin:t|refuse", {{"why", "none"}}), "ok null");
}

TEST_F(TableBinding, BodiesTakeTheCallAnswerLaterOrRunOnThePool) {
  EXPECT_EQ(h_.reply_text("plugin:t|echo_rest", {{"n", 3}, {"rest", {1, 2}}}), "ok [3,[1,2]]");
  EXPECT_EQ(h_.reply_text("plugin:t|later", {{"text", "soon"}}), R"(ok "soon")");
  EXPECT_EQ(h_.reply_text("plugin:t|mark"), "ok null");
  EXPECT_EQ(h_.reply_text("plugin:t|pooled", {{"text", "run"}}), R"(ok "run on the pool")");
  EXPECT_EQ(h_.reply_text("plugin:t|send_on", {{"c", {{"__channel", 7}}}, {"message", "hi"}}),
            "ok null");
  EXPECT_EQ(h_.channel_messages(), std::vector<std::string>{R"(7 "hi")"});
}

TEST_F(TableBinding, AMemberBodyRunsOnItsObject) {
  EXPECT_EQ(h_.reply_text("plugin:t|add", {{"n", 2}}), "ok 2");
  EXPECT_EQ(h_.reply_text("plugin:t|add", {{"n", 3}}), "ok 5");
  EXPECT_EQ(counter_.seen, 5);
}

// A held resource is refused by the same rule and texts as resource_arg's.
TEST_F(TableBinding, AHeldResourceIsFoundAsResourceArgFindsIt) {
  auto& table = h_.app().resources("main");
  const ResourceId id = table.add(std::make_shared<std::string>("kept"));
  const ResourceId other = table.add(std::make_shared<int>(3));
  const json cases[] = {json::object(),       {{"rid", "x"}},   {{"rid", -1}},
                        {{"rid", id + 1000}}, {{"rid", other}}, {{"rid", id}}};
  for (const auto& args : cases) {
    Invocation inv;
    inv.command = "plugin:t|note_of";
    inv.args = args;
    auto found = resource_arg<std::string>(table, inv);
    EXPECT_EQ(h_.reply_text("plugin:t|note_of", args),
              found ? "ok \"" + **found + "\"" : "error " + found.error())
        << args.dump();
  }
  EXPECT_EQ(h_.reply_text("plugin:t|note_of", {{"rid", id}}), R"(ok "kept")");
}

}  // namespace
}  // namespace zephyn::shell
