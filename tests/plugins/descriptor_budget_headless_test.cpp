// A page that opens databases and files without end, through the whole headless program: it is
// refused at its webview's budget, well below the process's limit, and the program's own
// database, log and backend requests go on working.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/fake_backend.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program is started with so many descriptors (its budget per webview: a quarter).
constexpr rlim_t kProcessLimit = 256;
constexpr int kBudget = 64;

// Starts the program with a lower RLIMIT_NOFILE, which it inherits; this process's own limit
// is put back after.
std::unique_ptr<HeadlessClient> start_limited(const HeadlessProgram& program) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(saved.rlim_cur, kProcessLimit);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto app = program.start_ready();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  return app;
}

std::string log_file_text(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "logs.log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return {};
}

TEST(DescriptorBudgetHeadless, AtTheBudgetTheProgramsOwnDatabaseLogAndRequestsStillWork) {
  FakeBackend backend;
  HeadlessProgram program("zephyn-budget-headless");
  program.write_settings(kBaseSettings, test_settings(backend.base_url()));
  const fs::path file = program.root() / "home/Downloads/a.txt";  // inside the fs scope
  program.write("home/Downloads/a.txt", "alpha");
  auto app = start_limited(program);
  const std::string refused = R"x({"error":"too many open resources (64)"})x";

  // Databases take three descriptors each, files one; far more are asked for than the process
  // has.
  int databases = 0;
  json last;
  for (int i = 0; i < 200; ++i) {
    last = app->invoke("plugin:sql|load", {{"db", "sqlite:d" + std::to_string(i) + ".db"}});
    if (!last.contains("ok")) break;
    ++databases;
  }
  EXPECT_EQ(databases, kBudget / 3) << app->error_output();
  last.erase("id");
  EXPECT_EQ(last.dump(), refused);
  int files = 0;
  for (int i = 0; i < 300; ++i) {
    last = app->invoke("plugin:fs|open", {{"path", file.string()}});
    if (!last.contains("ok")) break;
    ++files;
  }
  EXPECT_EQ(files, kBudget % 3);
  last.erase("id");
  EXPECT_EQ(last.dump(), refused);

  // The program's own database: a user's file made, migrated and switched to.
  const json switched = app->invoke("switch_user_database", {{"uid", "u7"}});
  EXPECT_TRUE(switched.contains("ok") && switched["ok"].is_null())
      << switched << app->error_output();
  EXPECT_TRUE(fs::exists(program.root() / "data/com.zephyn.pc/db_u7.sqlite"));

  // A request to the backend.
  backend.enqueue("GET", "/im/chat/msg/page", ScriptedReply::envelope(200, json("page")));
  const json page = app->invoke("im_request_command", {{"url", "getMsgPage"}});
  EXPECT_EQ(page.value("ok", json()), "page") << page << app->error_output();

  // A log record, in the log file.
  EXPECT_TRUE(
      app->invoke("plugin:log|log", {{"level", 3}, {"message", "budget-marker"}}).contains("ok"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (log_file_text(program.root()).find("budget-marker") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log_file_text(program.root()).find("budget-marker"), std::string::npos);

  EXPECT_EQ(app->finish(), 0) << app->error_output();
}

}  // namespace
}  // namespace zephyn::testing
