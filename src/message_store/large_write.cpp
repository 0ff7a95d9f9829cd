#include "message_store/large_write.h"

#include <malloc.h>

#include <algorithm>

#include "base/log.h"
#include "message_store/message_paging.h"
#include "message_store/message_rows.h"
#include "repository/hidden_messages.h"

namespace zephyn::message_store {

std::size_t LargeWritePolicy::run_cache_kib(std::size_t reply_bytes) const {
  return std::min(run_cache_max_kib, reply_bytes / 2 / 1024);
}

void LargeWritePolicy::before_write(const configuration::DatabaseConnection& db) const {
  (void)repository::ensure_deleted_message_table(db);
  (void)repository::ensure_room_clear_record_table(db);
  prepare_paging_index(db);
}

void LargeWritePolicy::widen_cache(configuration::Transaction& tx, std::size_t reply_bytes) const {
  if (auto widened = tx.widen_cache(run_cache_kib(reply_bytes)); !widened) {
    logging::warn(kMessageLogTarget, "Failed to widen the database cache: {}",
                  widened.error().text);
  }
}

void LargeWritePolicy::after_commit(const configuration::DatabaseConnection& db,
                                    const std::string& uid, const std::string& newest_room) const {
  // The reply and the run's records were freed; a large run leaves the heap far above what
  // the program needs from now on.
  (void)::malloc_trim(0);
  // The connection that stored gave its wide cache back and has never read a page; reading
  // one now, while the caller still waits for the run, spares the user's first page that
  // one-time cost. Connections are lent most recently returned first, so this is the one
  // the next page request gets.
  if (!newest_room.empty()) prime_page_reads(db, uid, newest_room);
}

}  // namespace zephyn::message_store
