// switch_user_database through zephyn-headless: the start-up file, a user's file with its
// schema, the argument check, and a settings file broken after start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/db_file.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs one headless program per test, with settings that point the API at an unused local port and
// turn off the web socket. Each test then drives a ready client, and TearDown drops the client.
class SwitchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_settings("active_config: test\n",
                            test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
    // Basic-auth credentials are passed in the environment at start.
    client_ = program_.start_ready({{"ZEPHYN_IM_BASIC_AUTH", "id:secret"}});
  }
  void TearDown() override { client_.reset(); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path data_dir() const { return root_ / "data" / "com.zephyn.pc"; }

  static unsigned mode_of(const fs::path& p) {
    // Masking with 0777 keeps only the permission bits and drops the file-type bits.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Applied migrations recorded in a file, read with SQLite itself.
  static int recorded_migrations(const fs::path& file) {
    // Counts the rows in schema_migrations, one per applied migration.
    return std::stoi(query_value(file, "SELECT count(*) FROM schema_migrations"));
  }

  HeadlessProgram program_{"zephyn-switch"};
  // Declared after program_, so it is read from a program that is already built.
  const fs::path root_ = program_.root();
  std::unique_ptr<HeadlessClient> client_;
};

TEST_F(SwitchCommandTest, SwitchesToTheUsersMigratedFile) {
  // The start-up file is already migrated, in a 0700 directory with 0600 permissions.
  EXPECT_EQ(recorded_migrations(data_dir() / "db.sqlite"), 5);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "db.sqlite"), 0600u);

  // A uid with a dash, an underscore and capitals is used as it stands in the file name
  // db_<uid>.sqlite.
  auto reply = client_->invoke("switch_user_database", {{"uid", "user-01_A"}});
  // A successful command replies with {"ok": null}.
  ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_null())
      << reply.dump() << client_->error_output();
  EXPECT_EQ(recorded_migrations(data_dir() / "db_user-01_A.sqlite"), 5);
  EXPECT_EQ(mode_of(data_dir() / "db_user-01_A.sqlite"), 0600u);

  auto missing = client_->invoke("switch_user_database", json::object());
  EXPECT_EQ(missing.value("error", ""),
            "invalid args `uid` for command `switch_user_database`: command switch_user_database "
            "missing required key uid");
  // A uid of the wrong type fails the same argument check. Only the prefix is fixed.
  auto wrong = client_->invoke("switch_user_database", {{"uid", 7}});
  EXPECT_EQ(
      wrong.value("error", "").rfind("invalid args `uid` for command `switch_user_database`: ", 0),
      0u)
      << wrong.dump();
  // The program still exits with status 0 after the rejected calls.
  EXPECT_EQ(client_->finish(), 0) << client_->error_output();
}

TEST_F(SwitchCommandTest, SettingsBrokenSinceStartFailTheSwitch) {
  // Breaks the YAML after start-up. The switch reloads the settings, fails, and creates no user
  // file.
  write(root_ / "resources/configuration/test.yaml", "database: [\n");
  auto reply = client_->invoke("switch_user_database", {{"uid", "u9"}});
  EXPECT_EQ(reply.value("error", "").rfind("Failed to load configuration: ", 0), 0u)
      << reply.dump();
  EXPECT_FALSE(fs::exists(data_dir() / "db_u9.sqlite"));
  EXPECT_EQ(client_->finish(), 0) << client_->error_output();
}

}  // namespace
}  // namespace zephyn::testing
