// A signed-in user "me" with a migrated database in a private folder, the request client on a
// fake backend, and a private runtime: the application state the message commands run on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "context/app_data.h"
#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "support/fake_backend.h"

namespace zephyn::testing {

class SignedInApp : public ::testing::Test {
 protected:
  SignedInApp() : runtime_(2, 2) {
    char pattern[] = "/tmp/zephyn-message-test-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    auto conn = configuration::connect_database(dir_, std::string("me"));
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(migration::apply_pending_migrations(*conn).ok());
    data_.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*conn));
    data_.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{"tok", "ref", "me"});
    im_request_client::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    data_.request_client = std::make_shared<AsyncMutex<im_request_client::ImRequestClient>>(
        im_request_client::make_im_request_client(backend_.base_url(),
                                                  "Y2xpZW50OnNlY3JldA==", options));
    data_.request_client->lock_blocking()->token = "tok";
    data_.message_save_lock = std::make_shared<AsyncMutex<std::monostate>>();
    data_.ai_streams = std::make_shared<AsyncMutex<std::map<std::string, Task>>>();
  }
  ~SignedInApp() override {
    backend_.stop();
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  template <class T>
  T run(Awaitable<T> aw) {
    auto wrap = [](Awaitable<T> a) -> Awaitable<std::optional<T>> {
      co_return co_await std::move(a);
    };
    return std::move(
        *boost::asio::co_spawn(runtime_.executor(), wrap(std::move(aw)), boost::asio::use_future)
             .get());
  }

  const configuration::DatabaseConnection& db() { return *data_.db->read_blocking(); }

  // Stored messages matching a condition written by the test.
  std::int64_t count(const std::string& where = "1") {
    auto r = db().query_one("SELECT COUNT(*) AS n FROM im_message WHERE " + where);
    return *entity::read_column<std::int64_t>(**r, "n");
  }

  FakeBackend backend_;
  Runtime runtime_;
  std::filesystem::path dir_;
  AppData data_;
};

}  // namespace zephyn::testing
