// The pages' resource tables: ids that name one resource of one webview, closing by the page,
// by the webview going away and by the application ending, and the refusals of ids the
// calling page does not hold.
#include "shell/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell_harness.h"
#include "support/headless_app.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// A resource that counts its closes into a shared log.
struct Probe {
  // Shared by every probe of a test, so the order of closes across resources can be checked in one
  // list.
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  // Each close appends the name once, so a name logged twice would show a resource closed twice.
  void close() { log->push_back(name); }
};

testing::HeadlessApp::Setup allow_all() {
  return [](AppContext& ctx, AppBuilder&) {
    // Every permission check passes, so the refusals these tests see come from the resource and
    // image modules themselves.
    ctx.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
  };
}

TEST(ResourceTable, AResourceIsClosedOnceWhenItLeavesTheTable) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto probe = std::make_shared<Probe>(Probe{log, "a"});
  ResourceTable table;
  const ResourceId id = table.add(probe);
  EXPECT_EQ(table.get<Probe>(id), probe);
  // get checks the stored type, so the right id asked for the wrong type finds nothing.
  EXPECT_EQ(table.get<int>(id), nullptr) << "a lookup of another type finds nothing";
  // The first close finds the id and closes the probe; the second finds nothing and reports false
  // without closing again.
  EXPECT_TRUE(table.close(id));
  EXPECT_FALSE(table.close(id));
  EXPECT_EQ(table.get<Probe>(id), nullptr);
  EXPECT_EQ(*log, std::vector<std::string>{"a"});
  // Still held elsewhere, the object lives on, closed.
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(ResourceTable, IdsAreNeverSharedBetweenTables) {
  ResourceTable a;
  ResourceTable b;
  std::vector<ResourceId> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(a.add(std::make_shared<int>(i)));
    ids.push_back(b.add(std::make_shared<int>(i)));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // After sorting the six ids no two neighbours are equal, and each id is found in exactly one
  // table: the nullness of the two lookups always differs.
  for (ResourceId id : ids) EXPECT_NE(a.get<int>(id) == nullptr, b.get<int>(id) == nullptr);
}

// Closed from the front, the back and between, many times over (the table drops its gaps as it
// goes): what is left is found by its id, listed in the order it was added and closed last in
// that order.
TEST(ResourceTable, WhatIsLeftAfterClosesInAnyOrderKeepsItsIdsAndOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  ResourceTable table;
  std::vector<ResourceId> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(table.add(std::make_shared<Probe>(Probe{log, std::to_string(i)})));
  std::vector<bool> open(ids.size(), true);
  // Closes hit the front (0, 1), the back (11, 10) and the middle; after each one the listing,
  // every lookup, the size and a repeated close are checked.
  for (int i : {0, 1, 11, 5, 2, 3, 10, 4, 7}) {
    ASSERT_TRUE(table.close(ids[i])) << i;
    open[i] = false;
    std::string listed, expected;
    // all<Probe> yields the open probes in the order they were added, so the listing must equal
    // the open indices in ascending order.
    for (const auto& [id, probe] : table.all<Probe>()) listed += probe->name + " ";
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (open[k]) expected += std::to_string(k) + " ";
      EXPECT_EQ(table.get<Probe>(ids[k]) != nullptr, open[k]) << "after " << i << ": " << k;
    }
    EXPECT_EQ(listed, expected) << "after " << i;
    EXPECT_EQ(table.size(), static_cast<std::size_t>(std::count(open.begin(), open.end(), true)));
    EXPECT_FALSE(table.close(ids[i])) << i;
  }
  // An id added after all those gaps is still found.
  const ResourceId more = table.add(std::make_shared<Probe>(Probe{log, "12"}));
  EXPECT_NE(table.get<Probe>(more), nullptr);
  // close_all closes what is left, 6, 8, 9 and then 12, in the order they were added, after the
  // nine closed one by one.
  table.close_all();
  EXPECT_EQ(*log, (std::vector<std::string>{"0", "1", "11", "5", "2", "3", "10", "4", "7", "6", "8",
                                            "9", "12"}));
}

TEST(ResourceTable, ATableClosedForGoodClosesWhatIsAddedLater) {
  auto log = std::make_shared<std::vector<std::string>>();
  ResourceTable table;
  table.add(std::make_shared<Probe>(Probe{log, "first"}));
  table.add(std::make_shared<Probe>(Probe{log, "second"}));
  table.close_all();
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
  // A reply that finishes after its webview went (a decode on the pool) adds into a closed
  // table: the resource must not live on unreachable.
  const ResourceId late = table.add(std::make_shared<Probe>(Probe{log, "late"}));
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second", "late"}));
  EXPECT_EQ(table.get<Probe>(late), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

TEST(ResourcesModule, ClosePageHeldIdsAndRefuseOthers) {
  testing::HeadlessApp h({}, allow_all(), "main");
  auto log = std::make_shared<std::vector<std::string>>();
  // The calling page here is main, so only ids in main's table are its own; other's table stands
  // for another page.
  const ResourceId mine = h.app().resources("main").add(std::make_shared<Probe>(Probe{log, "m"}));
  const ResourceId theirs =
      h.app().resources("other").add(std::make_shared<Probe>(Probe{log, "o"}));
  const std::string mine_text = std::to_string(mine);
  const std::string theirs_text = std::to_string(theirs);

  struct Case {
    json args;
    std::string reply;
  };
  // In order: no rid, a text and a fraction refused as not ids; -1 and 2^32 plus mine refused as
  // invalid rather than cut down to mine; another page's id refused; mine closes with a null
  // reply, then is refused once gone.
  const std::vector<Case> cases{
      {json::object(), R"({"error":"command plugin:resources|close missing required key rid"})"},
      {{{"rid", "1"}},
       R"({"error":"invalid args `rid` for command `plugin:resources|close`: expected a resource id"})"},
      {{{"rid", 1.5}},
       R"({"error":"invalid args `rid` for command `plugin:resources|close`: expected a resource id"})"},
      {{{"rid", -1}}, R"({"error":"resource id -1 is invalid"})"},
      // Past the id range: never cut down to an id that exists.
      {{{"rid", (std::uint64_t{1} << 32) + mine}},
       R"({"error":"resource id )" + std::to_string((std::uint64_t{1} << 32) + mine) +
           R"( is invalid"})"},
      {{{"rid", theirs}}, R"({"error":"resource id )" + theirs_text + R"( is invalid"})"},
      {{{"rid", mine}}, R"({"ok":null})"},
      {{{"rid", mine}}, R"({"error":"resource id )" + mine_text + R"( is invalid"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.call_text("plugin:resources|close", c.args), c.reply) << c.args.dump();
  // Only main's probe was closed; the id held by other stays open in its table.
  EXPECT_EQ(*log, std::vector<std::string>{"m"});
  EXPECT_EQ(h.app().resources("other").size(), 1u);
}

TEST(ResourcesModule, AWebviewThatGoesClosesEverythingItHeld) {
  testing::HeadlessApp h({}, allow_all(), "main");
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  ASSERT_TRUE(h.app().create_window(window("other")).ok());
  auto log = std::make_shared<std::vector<std::string>>();
  ResourceId kept = 0;
  for (const char* label : {"main", "main", "other"}) {
    // After the loop kept holds the id of the probe added under other, the last label.
    kept = h.app().resources(label).add(std::make_shared<Probe>(Probe{log, label}));
  }
  WindowEvent gone;
  gone.label = "main";
  gone.kind = WindowEventKind::Destroyed;
  // Destroying main closes both of main's probes, in the order they were added.
  h.app().handle_window_event(gone);
  EXPECT_EQ(*log, (std::vector<std::string>{"main", "main"}));
  // A new webview of the same label starts empty; the other webview's resource is untouched.
  EXPECT_EQ(h.app().resources("main").size(), 0u);
  EXPECT_NE(h.app().resources("other").get<Probe>(kept), nullptr);
}

TEST(ResourcesModule, TheApplicationEndingClosesEveryPagesResources) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    testing::HeadlessApp h({}, allow_all(), "main");
    h.app().resources("main").add(std::make_shared<Probe>(Probe{log, "main"}));
    h.app().resources("other").add(std::make_shared<Probe>(Probe{log, "other"}));
  }
  // Ending the application closes what each page held; the log pins main's resource before
  // other's.
  EXPECT_EQ(*log, (std::vector<std::string>{"main", "other"}));
}

TEST(ImageModule, SizeAndPixelsOfAPageHeldImage) {
  testing::HeadlessApp h({}, allow_all(), "main");
  auto img = std::make_shared<Image>();
  img->width = 2;
  img->height = 1;
  img->rgba = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{1, 2, 3, 4, 250, 251, 252, 253});
  const ResourceId id = h.app().resources("main").add(img);
  const ResourceId not_image = h.app().resources("main").add(std::make_shared<int>(0));
  EXPECT_EQ(h.call_text("plugin:image|size", {{"rid", id}}), R"({"ok":{"width":2,"height":1}})");
  // The 2x1 image's eight RGBA bytes are replied as numbers; an id that holds an int instead of an
  // image is refused like an unknown id.
  EXPECT_EQ(h.call_text("plugin:image|rgba", {{"rid", id}}), R"({"ok":[1,2,3,4,250,251,252,253]})");
  EXPECT_EQ(h.call_text("plugin:image|size", {{"rid", not_image}}),
            R"({"error":"resource id )" + std::to_string(not_image) + R"( is invalid"})");
}

}  // namespace
}  // namespace zephyn::shell

TEST(WebviewBudget, TakesUpToItsLimitAndGetsLeasesBack) {
  auto budget = std::make_shared<zephyn::shell::Budget>(10);
  auto a = budget->try_take(6);
  ASSERT_TRUE(a);
  // 6 + 4 reaches the limit of 10 exactly and is allowed, while 6 + 5 passes it; an amount near
  // the top of uint64 is refused rather than wrapping the total to a small number.
  EXPECT_FALSE(budget->try_take(5)) << "6 + 5 passes the limit of 10";
  EXPECT_FALSE(budget->try_take(~std::uint64_t{0})) << "an amount that would wrap the count";
  auto b = budget->try_take(4);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->used(), 10u);
  {
    auto moved = std::move(*a);
    // Moving the lease leaves one holder of the 6; it is given back when moved leaves the scope,
    // bringing used to 4.
    EXPECT_EQ(budget->used(), 10u) << "a moved lease is still one share";
  }
  EXPECT_EQ(budget->used(), 4u);
  b->release();
  // The second release is a no-op: the 4 is given back only once, leaving 0.
  b->release();
  EXPECT_EQ(budget->used(), 0u) << "a lease gives its share back once";
}

TEST(WebviewBudget, EachTableHasItsOwnBudgetsWithTheWrittenLimits) {
  zephyn::shell::ResourceTable one, two;
  // Each table owns its budgets: descriptors are capped at kMaxDescriptors, image bytes at 512 MiB
  // and body bytes at 64 MiB.
  auto& d = one.budgets();
  EXPECT_LE(d.descriptors->limit(), zephyn::shell::WebviewBudgets::kMaxDescriptors);
  EXPECT_EQ(d.image_bytes->limit(), 512ull << 20);
  EXPECT_EQ(d.body_bytes->limit(), 64ull << 20);
  auto lease = d.image_bytes->try_take(d.image_bytes->limit());
  ASSERT_TRUE(lease);
  // Taking the whole of one's image budget leaves the other table's budget free.
  EXPECT_TRUE(two.budgets().image_bytes->try_take(1)) << "another webview's budget is untouched";
  EXPECT_EQ(zephyn::shell::too_many_resources_text(1024), "too many open resources (1024)");
}
