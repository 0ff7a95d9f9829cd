// A page's open files and databases draw on one budget of descriptors per webview: past it they
// are refused, and each gives its share back as it closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/fs_module.h"
#include "plugins/module_app.h"
#include "plugins/sql_module.h"
#include "shell/app.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModuleApp;

struct BudgetApp : ModuleApp {
  BudgetApp()
      : ModuleApp(
            [](shell::AppBuilder& b) {
              b.module(std::make_unique<FsModule>(manifest::permission_table()));
              b.module(std::make_unique<SqlModule>());
            },
            false, "zephyn-budget") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "alpha";
  }
  const fs::path file = root() / "home/Downloads/a.txt";  // inside the fs scope

  std::string open(const std::string& window = "login") {
    return send("plugin:fs|open", {{"path", file.string()}}, window).get();
  }
  std::string load(const std::string& db) { return call_text("plugin:sql|load", {{"db", db}}); }
};

std::string ok_rid(const std::string& reply) {
  const json parsed = json::parse(reply);
  EXPECT_TRUE(parsed.contains("ok") && parsed["ok"].is_number_unsigned()) << reply;
  return parsed.value("ok", json()).dump();
}

TEST(DescriptorBudget, DatabasesAndOpenFilesShareTheBudgetOfTheirPage) {
  BudgetApp h;
  const shell::Budget& budget = *h.app().resources("login").budgets().descriptors;
  const std::uint64_t limit = budget.limit();
  ASSERT_GE(limit, 16u);
  const std::string refused = json{{"error", shell::too_many_resources_text(limit)}}.dump();

  // A database holds its file, its log and the log's index; one that fails to open holds none.
  ASSERT_EQ(h.load("sqlite:a.db"), R"({"ok":"sqlite:a.db"})");
  ASSERT_EQ(h.load("sqlite:b.db"), R"({"ok":"sqlite:b.db"})");
  std::ofstream(h.app_config() / "junk.db") << std::string(4096, 'j');
  ASSERT_NE(h.load("sqlite:junk.db").find("file is not a database"), std::string::npos);
  EXPECT_EQ(budget.used(), 6u);

  std::vector<std::string> rids;
  while (budget.used() < limit) rids.push_back(ok_rid(h.open()));
  EXPECT_EQ(rids.size(), limit - 6);

  // At the budget every way of taking a descriptor is refused; a loaded database takes none.
  const struct {
    const char* cmd;
    json args;
  } takes[] = {
      {"plugin:fs|open", {{"path", h.file.string()}}},
      {"plugin:fs|open",
       {{"path", (h.file.parent_path() / "new.txt").string()},
        {"options", {{"write", true}, {"create", true}}}}},
      {"plugin:fs|create", {{"path", (h.file.parent_path() / "made.txt").string()}}},
      {"plugin:fs|read_text_file_lines", {{"path", h.file.string()}}},
      {"plugin:sql|load", {{"db", "sqlite:c.db"}}},
  };
  for (const auto& t : takes) EXPECT_EQ(h.call_text(t.cmd, t.args), refused) << t.args;
  EXPECT_FALSE(fs::exists(h.file.parent_path() / "new.txt"));
  EXPECT_FALSE(fs::exists(h.file.parent_path() / "made.txt"));
  EXPECT_FALSE(fs::exists(h.app_config() / "c.db"));
  EXPECT_EQ(h.load("sqlite:a.db"), R"({"ok":"sqlite:a.db"})");
  EXPECT_EQ(budget.used(), limit);

  // A closed database gives back its three; a closed file its one.
  EXPECT_EQ(h.call_text("plugin:sql|close", {{"db", "sqlite:a.db"}}), R"({"ok":true})");
  for (int i = 0; i < 3; ++i) rids.push_back(ok_rid(h.open()));
  EXPECT_EQ(h.open(), refused);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.call_text("plugin:resources|close", {{"rid", json::parse(rids.back())}}),
              R"({"ok":null})");
    rids.pop_back();
    EXPECT_EQ(h.load("sqlite:c.db"), refused);
  }
  EXPECT_EQ(h.call_text("plugin:resources|close", {{"rid", json::parse(rids.back())}}),
            R"({"ok":null})");
  EXPECT_EQ(h.load("sqlite:c.db"), R"({"ok":"sqlite:c.db"})");
  EXPECT_EQ(budget.used(), limit);

  // Another webview's page has a budget of its own.
  shell::WindowConfig config;
  config.label = "other";
  auto window = h.app().create_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  ok_rid(h.open("other"));
  EXPECT_EQ(h.app().resources("other").budgets().descriptors->used(), 1u);
}

}  // namespace
}  // namespace zephyn
