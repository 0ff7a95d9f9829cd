// The state the command bodies share, registered once by the setup hook. Every field is a
// reference-counted handle set before the state is registered and never reassigned, so the
// handles themselves need no lock; what they point to is guarded by the lock each one is. A
// task that holds several takes them in the order of docs/DEVELOPING.md:
// app_settings, user_session, request_client, message_save_lock, db, ai_streams.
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
  // The current user's database, guarded by its read/write lock: read-locked for every query
  // and write, write-locked only to swap the database on a user switch.
  std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db;
  // The signed-in user and the pair the front end last saw, guarded by its mutex; a sign-in
  // holds it until its message initialisation has ended.
  std::shared_ptr<AsyncMutex<UserSession>> user_session;
  // The backend client and its token pair, guarded by its mutex for a whole exchange, renewals
  // and the hand-over of a renewed pair included.
  std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> request_client;
  // The loaded settings, guarded by its mutex.
  std::shared_ptr<AsyncMutex<configuration::Settings>> app_settings;
  // Guards nothing but itself: held, never written, by local message saves so that they run
  // one at a time.
  std::shared_ptr<AsyncMutex<std::monostate>> message_save_lock;
  // Running AI answer streams by request id, guarded by its mutex.
  std::shared_ptr<AsyncMutex<std::map<std::string, Task>>> ai_streams;
};

}  // namespace zephyn
