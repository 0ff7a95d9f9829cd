// The state the command bodies share, registered once by the setup hook. Every field is a
// reference-counted handle; bodies copy the handles they need. A task that holds several
// of these locks takes them in the order app_settings, request_client, db.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/async.h"
#include "configuration/database.h"
#include "configuration/settings.h"
#include "im_request_client/im_request_client.h"

namespace zephyn {

// The signed-in user; an empty uid means nobody is signed in.
struct UserSession {
  std::string token, refresh_token, uid;
};

struct AppData {
  // Write-locked only to swap the database on a user switch.
  std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db;
  std::shared_ptr<AsyncMutex<UserSession>> user_session;
  std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> request_client;
  std::shared_ptr<AsyncMutex<configuration::Settings>> app_settings;
  // Held, never written, by local message saves so that they run one at a time.
  std::shared_ptr<AsyncMutex<std::monostate>> message_save_lock;
  // Running AI answer streams by request id.
  std::shared_ptr<AsyncMutex<std::map<std::string, Task>>> ai_streams;
};

}  // namespace zephyn
