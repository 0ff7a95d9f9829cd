#include "command/backend_exchange.h"

#include "repository/im_user_repository.h"

namespace zephyn::command {

ExchangeHandles exchange_handles(const AppData& data) {
  return ExchangeHandles{data.db, data.request_client, data.user_session};
}

Awaitable<std::string> signed_in_uid(const ExchangeHandles& h) {
  auto session = co_await h.session->lock();
  co_return session->uid;
}

Awaitable<CallOwner> begin_call(const ExchangeHandles& h) {
  CallOwner owner;
  owner.uid = co_await signed_in_uid(h);
  {
    auto db = co_await h.db->read();
    owner.db_path = db->path();
  }
  co_return owner;
}

Awaitable<std::optional<ReadGuard<configuration::DatabaseConnection>>> lock_for_store(
    const ExchangeHandles& h, const CallOwner& owner, std::string_view target) {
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
  co_return std::optional<ReadGuard<configuration::DatabaseConnection>>(std::move(db));
}

Awaitable<void> store_renewed_tokens(const ExchangeHandles& h, const CallOwner& owner,
                                     TokenSnapshot pair) {
  if (owner.uid.empty() || !pair.first || !pair.second) co_return;
  auto db = co_await h.db->read();
  if (db->path() != owner.db_path) {
    logging::warn(kTokenHelperTarget,
                  "[TOKEN_PERSIST] SKIPPED: database changed during the request for uid {}",
                  owner.uid);
    co_return;
  }
  auto save = [&] {
    return repository::save_user_tokens(*db, owner.uid, *pair.first, *pair.second);
  };
  auto saved = co_await blocking(std::move(save));
  if (saved) {
    logging::info(
        kTokenHelperTarget,
        "[TOKEN_PERSIST] SUCCESS: tokens saved for uid: {}, token_len: {}, refresh_len: {}",
        owner.uid, pair.first->size(), pair.second->size());
  } else {
    logging::warn(kTokenHelperTarget, "[TOKEN_PERSIST] FAILED: error saving tokens for uid {}: {}",
                  owner.uid, AppError::database(std::move(saved.error())).text());
  }
}

}  // namespace zephyn::command
