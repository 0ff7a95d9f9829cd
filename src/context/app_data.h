// The state the command bodies share, registered once by the setup hook. Every field is a
// reference-counted handle set before the state is registered and never reassigned, so the
// handles themselves need no lock; what they point to is guarded by the lock each one is. A
// task that holds several takes them in the order of docs/DEVELOPING.md:
// app_settings, user_session, request_client, message_save_lock, db, ai_streams. The
// credentials and the backend URL guard themselves, below all of these.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "configuration/settings.h"
#include "im_request_client/im_request_client.h"
#include "session/credentials.h"
#include "session/session.h"

namespace zephyn {

namespace shell {
class App;
}

// The synchronisation a reconnected real-time client runs, given the application.
using MessageSync = std::function<Awaitable<AppResult<>>(shell::App&)>;

using session::UserSession;

// What start-up builds before the setup hook: the settings, the database, the session, the
// backend client and the credentials it reads its tokens from.
struct AppDataCore {
  // The current user's database, guarded by its read/write lock: read-locked for every query
  // and write, write-locked only to swap the database on a user switch.
  std::shared_ptr<AsyncRwLock<configuration::DatabaseConnection>> db;
  // The signed-in user, guarded by its mutex; a sign-in holds it until its message
  // initialisation has ended.
  std::shared_ptr<AsyncMutex<UserSession>> user_session;
  // The backend client, guarded by its mutex for a whole exchange, renewals and the hand-over
  // of a renewed pair included, so that backend calls run one at a time. It keeps no tokens.
  std::shared_ptr<AsyncMutex<im_request_client::ImRequestClient>> request_client;
  // The token pair and whose it is; the request client's token source.
  std::shared_ptr<session::Credentials> credentials;
  // The request client's base URL, which the settings update replaces without waiting for a
  // backend call.
  std::shared_ptr<im_request_client::BaseUrl> backend_url;
  // The loaded settings, guarded by its mutex.
  std::shared_ptr<AsyncMutex<configuration::Settings>> app_settings;
};

// The session over `data`'s handles: every backend call made for a user, and every change of
// the pair, goes through it.
inline session::Session session_of(const AppDataCore& data) {
  return {data.db, data.user_session, data.request_client, data.credentials};
}

struct AppData : AppDataCore {
  // Guards nothing but itself: held, never written, by local message saves so that they run
  // one at a time.
  std::shared_ptr<AsyncMutex<std::monostate>> message_save_lock;
  // Running AI answer streams by request id, guarded by its mutex.
  std::shared_ptr<AsyncMutex<std::map<std::string, Task>>> ai_streams;
};

}  // namespace zephyn
