// A signed-out application state for command tests: a migrated start-up database in a
// temporary data directory, the request client pointed at a fake backend, a private runtime,
// and a database switch that opens files in that directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "im_request_client/im_request_client.h"
#include "repository/database_switch.h"
#include "repository/im_user_repository.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() : runtime_(2, 2) {
    im_request_client::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.stall_timeout = std::chrono::seconds(10);  // no test here stalls on purpose
    data_ = AppDataBuilder()
                .database(migrated_database(data_dir_, std::nullopt))
                .client(im_request_client::make_im_request_client(backend_.base_url(),
                                                                  "Y2xpZW50OnNlY3JldA==", options))
                .build();

    switch_env_.load_settings = [] { return AppResult<void>{}; };
    switch_env_.connect = [dir = data_dir_](const std::string& uid) {
      return configuration::connect_database(dir, uid);
    };
  }

  ~CommandFixture() override {
    backend_.stop();
    runtime_.stop();
  }

  // Runs a coroutine on the fixture's runtime and waits for its result.
  template <class T>
  std::future<T> start(Awaitable<T> aw) {
    return start_on(runtime_.executor(), std::move(aw));
  }
  template <class T>
  T run(Awaitable<T> aw) {
    return block_on(runtime_.executor(), std::move(aw));
  }
  void run_void(Awaitable<void> aw) { block_on(runtime_.executor(), std::move(aw)); }

  // The pair requests carry, the signed-in user with the pair the front end was given, and
  // the stored row of the current database.
  std::pair<std::optional<std::string>, std::optional<std::string>> client_tokens() {
    return data_.credentials->pair();
  }
  std::string token_owner() { return data_.credentials->owner(); }
  struct SessionView {
    std::string token, refresh_token, uid;
  };
  SessionView session() {
    auto issued = data_.credentials->issued();
    return {issued.token, issued.refresh_token, data_.user_session->lock_blocking()->uid};
  }
  // The pair requests carry, its owner left as it was.
  void set_client_tokens(std::optional<std::string> token, std::optional<std::string> refresh) {
    data_.credentials->install(data_.credentials->owner(), std::move(token), std::move(refresh));
  }
  void set_session(std::string uid, std::string token, std::string refresh) {
    data_.user_session->lock_blocking()->uid = std::move(uid);
    data_.credentials->issue(std::move(token), std::move(refresh));
  }
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> stored_tokens(
      const std::string& uid) {
    auto db = data_.db->try_read();
    EXPECT_TRUE(db.has_value());
    auto row = repository::find_user_by_id(**db, uid);
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) return std::nullopt;
    return std::make_pair((*row)->token, (*row)->refresh_token);
  }
  void store_tokens(const std::string& uid, const std::string& token, const std::string& refresh) {
    auto db = data_.db->try_read();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(repository::save_user_tokens(**db, uid, token, refresh).ok());
  }
  std::string current_db_file() {
    auto db = data_.db->try_read();
    return db ? (*db)->path().filename().string() : std::string();
  }

  FakeBackend backend_;
  Runtime runtime_;
  TempDir dir_{"zephyn-command-test"};
  std::filesystem::path data_dir_ = dir_.path();
  AppData data_;
  repository::SwitchEnvironment switch_env_;
};

}  // namespace zephyn::testing
