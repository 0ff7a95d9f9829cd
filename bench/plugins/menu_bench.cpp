// Menu calls over many items, called as a page calls them on the headless back end, each beside
// the bare work in the same run: one menu|new of 100,000 items beside the same tree made with
// the shell's items alone and beside the call's arguments copied and freed; menu|get of a missing
// id in that menu and below a ladder of 29 levels that holds each level's submenu twice beside a
// scan of 100,000 ids; and the page going with its 100,000 items beside dropping the bare tree.
// Each menu call should stay well under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/menu.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "shell/menu.h"
#include "support/module_call.h"
#include "support/page_home.h"

namespace {

using nlohmann::json;
namespace shell = zephyn::shell;

constexpr int kItems = 100'000;
constexpr int kLevels = 29;

// An application of its own with the menu module, so that each run starts with an empty table.
struct MenuApp {
  zephyn::bench::PageHome home{"zephyn-menu-bench", 0, 1};
  zephyn::media_ipc::MediaHelper helper;
  zephyn::Runtime runtime;
  std::unique_ptr<shell::App> app;

  MenuApp() {
    shell::AppBuilder builder;
    builder.core_module(zephyn::menu_module(helper));
    auto built = builder.build(home.context({"Zephyn", "3.0.9", "com.zephyn.pc"}), runtime,
                               std::make_unique<shell::HeadlessBackend>([](const std::string&) {}));
    if (!built.ok()) std::abort();
    app = std::move(built->app);
  }
  ~MenuApp() { app.reset(); }

  json call(const std::string& command, json args) {
    return json::parse(zephyn::bench::call_module(*app, "plugin:menu|" + command, std::move(args)));
  }
};

const json& many_items() {
  static const json args = [] {
    json items = json::array();
    for (int i = 0; i < kItems; ++i)
      items.push_back({{"id", "item-" + std::to_string(i)}, {"text", "Item"}});
    return json{{"kind", "Submenu"}, {"options", {{"id", "big"}, {"items", std::move(items)}}}};
  }();
  return args;
}

void BM_MenuNew100kItems(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<MenuApp>();
    json args = many_items();
    state.ResumeTiming();
    m->call("new", std::move(args));
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MenuNew100kItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: the same tree of the shell's items, made and appended at once, no JSON and no table.
void BM_BareTree100kItems(benchmark::State& state) {
  auto hub = std::make_shared<shell::MenuHub>();
  for (auto _ : state) {
    shell::MenuItem::Options big;
    big.id = "big";
    auto menu = std::make_shared<shell::MenuItem>(hub, shell::MenuKind::Submenu, big);
    std::vector<shell::MenuItemPtr> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      shell::MenuItem::Options o;
      o.id = "item-" + std::to_string(i);
      o.text = "Item";
      items.push_back(std::make_shared<shell::MenuItem>(hub, shell::MenuKind::MenuItem, o));
    }
    (void)menu->append(items);
    state.PauseTiming();
    menu->close();
    items.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareTree100kItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: the call's arguments alone, copied and freed, as a page's message of 100,000
// items is read and let go.
void BM_ArgsOf100kItemsCopiedAndFreed(benchmark::State& state) {
  for (auto _ : state) {
    json args = many_items();
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_ArgsOf100kItemsCopiedAndFreed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The page's table closed as when its webview goes: every item leaves the big menu.
void BM_MenuPageGoneWith100kItems(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<MenuApp>();
    m->call("new", many_items());
    state.ResumeTiming();
    m->app->resources("main").close_all();
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MenuPageGoneWith100kItems)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A menu of 100,000 items and, beside it, a ladder whose every level holds the one below twice
// (2^29 paths to its bottom, 60 distinct items).
struct Trees {
  MenuApp m;
  json big;
  json ladder;
  Trees() {
    big = m.call("new", many_items());
    json below = m.call("new", {{"kind", "Submenu"}, {"options", {{"id", "sub-0"}}}})[0];
    for (int level = 1; level < kLevels; ++level) {
      below = m.call("new", {{"kind", "Submenu"},
                             {"options",
                              {{"id", "sub-" + std::to_string(level)},
                               {"items", {below, {{"id", "mark"}}, below}}}}})[0];
    }
    ladder = below;
  }
  static Trees& shared() {
    static Trees t;
    return t;
  }
};

void BM_MenuGetMissingOf100kItems(benchmark::State& state) {
  Trees& t = Trees::shared();
  for (auto _ : state) {
    auto r = t.m.call("get", {{"rid", t.big[0]}, {"kind", "Submenu"}, {"id", "missing"}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MenuGetMissingOf100kItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MenuGetMissingBelowDoubledLadder(benchmark::State& state) {
  Trees& t = Trees::shared();
  for (auto _ : state) {
    auto r = t.m.call("get", {{"rid", t.ladder}, {"kind", "Submenu"}, {"id", "missing"}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MenuGetMissingBelowDoubledLadder)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: 100,000 ids compared one by one.
void BM_ScanOf100kIds(benchmark::State& state) {
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) ids.push_back("item-" + std::to_string(i));
  for (auto _ : state) {
    bool found = false;
    for (const auto& id : ids) found |= id == "missing";
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanOf100kIds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
