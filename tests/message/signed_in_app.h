// A signed-in user "me" with a migrated database in a private folder, the request client on a
// fake backend, and a private runtime: the application state the message commands run on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "context/app_data.h"
#include "entity/src/row_reader.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

class SignedInApp : public ::testing::Test {
 protected:
  SignedInApp() : runtime_(2, 2) {
    im_request_client::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    auto client = im_request_client::make_im_request_client(backend_.base_url(),
                                                            "Y2xpZW50OnNlY3JldA==", options);
    data_ = AppDataBuilder()
                .database(migrated_database(dir_, std::string("me")))
                .session(UserSession{"me"})
                .issued("tok", "ref")
                .tokens("", "tok", std::nullopt)
                .client(std::move(client))
                .build();
  }
  ~SignedInApp() override {
    backend_.stop();
    runtime_.stop();
  }

  template <class T>
  T run(Awaitable<T> aw) {
    return block_on(runtime_.executor(), std::move(aw));
  }

  const configuration::DatabaseConnection& db() { return *data_.db->read_blocking(); }

  // Stored messages matching a condition written by the test.
  std::int64_t count(const std::string& where = "1") {
    auto r = db().query_one("SELECT COUNT(*) AS n FROM im_message WHERE " + where);
    return *entity::read_column<std::int64_t>(**r, "n");
  }

  FakeBackend backend_;
  Runtime runtime_;
  TempDir tmp_{"zephyn-message-test"};
  std::filesystem::path dir_ = tmp_.path();
  AppData data_;
};

}  // namespace zephyn::testing
