// The application state command tests run on: AppData with every lock made, the parts a test
// cares about given to the builder, and a migrated database in a folder of the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "configuration/database.h"
#include "configuration/settings.h"
#include "context/app_data.h"
#include "im_request_client/im_request_client.h"
#include "migration/src/lib.h"

namespace zephyn::testing {

// The database of `uid` in `dir` (the start-up database for none), with every migration applied.
inline configuration::DatabaseConnection migrated_database(const std::filesystem::path& dir,
                                                           std::optional<std::string> uid) {
  auto conn = configuration::connect_database(dir, std::move(uid));
  if (!conn.ok()) throw std::runtime_error(conn.error().text());
  auto migrated = migration::apply_pending_migrations(*conn);
  if (!migrated.ok()) throw std::runtime_error("migrations failed");
  return std::move(*conn);
}

class AppDataBuilder {
 public:
  AppDataBuilder& database(configuration::DatabaseConnection db) {
    db_.emplace(std::move(db));
    return *this;
  }
  AppDataBuilder& session(UserSession session) {
    session_ = std::move(session);
    return *this;
  }
  AppDataBuilder& client(im_request_client::ImRequestClient client) {
    client_.emplace(std::move(client));
    return *this;
  }
  // The pair requests carry and the user it belongs to ("": none recorded).
  AppDataBuilder& tokens(std::string owner, std::optional<std::string> token,
                         std::optional<std::string> refresh_token) {
    credentials_->install(std::move(owner), std::move(token), std::move(refresh_token));
    return *this;
  }
  // The pair the front end was given (get_user_tokens).
  AppDataBuilder& issued(std::string token, std::string refresh_token) {
    credentials_->issue(std::move(token), std::move(refresh_token));
    return *this;
  }
  AppDataBuilder& settings(configuration::Settings settings) {
    settings_ = std::move(settings);
    return *this;
  }

  // Every field set: the parts given, defaults for the rest (signed out, default settings, a
  // client without tokens on no backend). The client reads its tokens from the credentials.
  // The database only when one was given.
  AppData build() {
    AppData data;
    if (db_)
      data.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*db_));
    data.user_session = std::make_shared<AsyncMutex<UserSession>>(std::move(session_));
    auto client = client_ ? std::move(*client_) : im_request_client::make_im_request_client("", "");
    if (!client.base) client.base = std::make_shared<im_request_client::BaseUrl>();
    client.tokens = credentials_;
    data.credentials = credentials_;
    data.backend_url = client.base;
    data.request_client =
        std::make_shared<AsyncMutex<im_request_client::ImRequestClient>>(std::move(client));
    data.app_settings = std::make_shared<AsyncMutex<configuration::Settings>>(std::move(settings_));
    data.message_save_lock = std::make_shared<AsyncMutex<std::monostate>>();
    data.ai_streams = std::make_shared<AsyncMutex<std::map<std::string, Task>>>();
    return data;
  }

 private:
  std::optional<configuration::DatabaseConnection> db_;
  UserSession session_;
  std::optional<im_request_client::ImRequestClient> client_;
  std::shared_ptr<session::Credentials> credentials_ = std::make_shared<session::Credentials>();
  configuration::Settings settings_;
};

}  // namespace zephyn::testing
