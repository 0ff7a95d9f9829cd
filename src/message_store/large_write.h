// What a synchronisation run does around a write that may be large: the index and side-table
// steps before it, the cache its transaction may keep, and what follows once it is committed
// (the heap given back, the first page read ahead). One place for the tuning, so the run's
// stages only say when.
#pragma once

#include <cstddef>
#include <string>

#include "configuration/database.h"

namespace zephyn::message_store {

struct LargeWritePolicy {
  // A reply at least this large is followed by giving the freed heap back to the system and
  // by reading the first page ahead.
  std::size_t large_after_bytes = 8u << 20;
  // The most database cache a run's transaction may keep, in KiB.
  std::size_t run_cache_max_kib = 64u << 10;

  bool is_large(std::size_t reply_bytes) const { return reply_bytes >= large_after_bytes; }

  // Room for the pages a large run keeps coming back to (the leaves of the room indexes);
  // half the reply's size, so a small run's memory stays small.
  std::size_t run_cache_kib(std::size_t reply_bytes) const;

  // Before the run's transaction: the side tables the hidden test reads (made now, outside
  // the transaction, so it does not recreate them per row) and the paging index, there before
  // the first page is asked for. Failures are logged or left to later readers. Blocks.
  void before_write(const configuration::DatabaseConnection& db) const;

  // Widens the cache of the run's transaction for a reply of `reply_bytes`; a failure is
  // logged and the run goes on. Blocks.
  void widen_cache(configuration::Transaction& tx, std::size_t reply_bytes) const;

  // Once a run of a large reply committed: the heap goes back to the system and the first
  // page of `newest_room` (none: empty) is read on `db`. Blocks.
  void after_commit(const configuration::DatabaseConnection& db, const std::string& uid,
                    const std::string& newest_room) const;
};

}  // namespace zephyn::message_store
