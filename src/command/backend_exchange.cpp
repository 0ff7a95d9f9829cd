/*
 * Lets a backend exchange note whose call it is and which database file it started with, and
 * recheck both before storing the result. Also refuses a token pair that belongs to another user.
 */
#include "command/backend_exchange.h"

namespace zephyn::command {

ExchangeHandles exchange_handles(const AppData& data) {
  return ExchangeHandles{data.db, data.request_client, data.user_session, data.credentials};
}

Awaitable<std::string> signed_in_uid(const ExchangeHandles& h) {
  auto session = co_await h.session->lock();
  co_return session->uid;
}

Awaitable<CallOwner> begin_call(const ExchangeHandles& h) {
  CallOwner owner;
  owner.uid = co_await signed_in_uid(h);
  {
    // The path is what lock_for_store compares later to detect a database switch.
    auto db = co_await h.db->read();
    owner.db_path = db->path();
  }
  co_return owner;
}

Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> lock_for_store(
    const ExchangeHandles& h, const CallOwner& owner, std::string_view target) {
  // The user is checked first, so a changed user drops the result before the database lock is
  // taken.
  const std::string now_uid = co_await signed_in_uid(h);
  if (now_uid != owner.uid) {
    logging::warn(target, "Signed-in user changed from {} to {} during the request; result dropped",
                  owner.uid, now_uid);
    co_return std::nullopt;
  }
  auto db = co_await h.db->read();
  if (db->path() != owner.db_path) {
    logging::warn(target, "Database changed during the request for {}; result dropped", owner.uid);
    co_return std::nullopt;
  }
  // The caller stores its result under the same guard the path was checked with.
  co_return std::optional<ReadGuard<configuration::DatabaseConnection>>(std::move(db));
}

bool tokens_usable_for(const session::Credentials& credentials, const std::string& uid) {
  if (credentials.belongs_to(uid)) return true;
  logging::warn(im_request_client::kLogTarget,
                "Tokens belong to {} but the request was made for {}; not sent",
                credentials.owner(), uid);
  return false;
}

}  // namespace zephyn::command
