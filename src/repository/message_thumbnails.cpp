// The thumbnail path of stored messages, a column the entity does not map.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "entity/src/row_reader.h"
#include "repository/im_message_repository.h"
#include "repository/message_keys.h"

namespace zephyn::repository {

using configuration::sql_null;
using configuration::sql_text;
using configuration::SqlParams;
using detail::key_chain;
using detail::key_of;
using entity::im_message::Model;

namespace {

using PathMap = std::unordered_map<std::string, std::string>;

// Stored non-NULL thumbnail paths of the given keys, read in chunks of kKeyLookupChunk pairs.
Result<PathMap, DbError> lookup_thumbnail_paths(
    const SqlExecutor& db, const std::vector<std::pair<std::string, std::string>>& keys) {
  PathMap paths;
  // Each statement covers at most kLineageLength-free chunks of kKeyLookupChunk key pairs: for
  // example, 2·kKeyLookupChunk + 5 keys give three statements, the last one with 5 pairs.
  for (std::size_t start = 0; start < keys.size(); start += kKeyLookupChunk) {
    const std::size_t n = std::min(kKeyLookupChunk, keys.size() - start);
    std::string sql = "SELECT id, login_uid, thumbnail_path FROM im_message WHERE " +
                      key_chain(n, [](std::string_view c) { return std::string(c); });
    SqlParams params;
    params.reserve(2 * n);
    // Parameters go in pairs, id then login_uid, matching the placeholder order key_chain writes
    // for each term.
    for (std::size_t i = start; i < start + n; ++i) {
      params.push_back(sql_text(keys[i].first));
      params.push_back(sql_text(keys[i].second));
    }
    auto r =
        db.query_each(sql, params, [&](const configuration::Row& row) -> Result<bool, DbError> {
          auto id = entity::read_column<std::string>(row, "id");
          if (!id) return Err(std::move(id).error());
          auto uid = entity::read_column<std::string>(row, "login_uid");
          if (!uid) return Err(std::move(uid).error());
          auto path = entity::read_column<std::optional<std::string>>(row, "thumbnail_path");
          if (!path) return Err(std::move(path).error());
          // A NULL path is left out of the map, so callers see it as no path. If two rows share a
          // key, the last row read wins.
          if (*path) paths.insert_or_assign(key_of(*id, *uid), std::move(**path));
          return true;
        });
    if (!r) return Err(std::move(r).error());
  }
  return paths;
}

}  // namespace

Result<void, DbError> update_thumbnail_path(const SqlExecutor& db, const std::string& id,
                                            const std::string& login_uid,
                                            const std::optional<std::string>& path) {
  // A key with no stored row updates nothing and still counts as success, because the affected-row
  // count is discarded. An empty path stores NULL.
  auto r = db.execute("UPDATE im_message SET thumbnail_path = ? WHERE id = ? AND login_uid = ?",
                      {path ? sql_text(*path) : sql_null(), sql_text(id), sql_text(login_uid)});
  if (!r) return Err(std::move(r).error());
  return {};
}

Result<std::vector<MessageRow>, DbError> query_thumbnail_paths(const SqlExecutor& db,
                                                               std::vector<Model> rows) {
  std::vector<MessageRow> out;
  // Empty input returns without running any statement.
  if (rows.empty()) return out;
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.emplace_back(r.id, r.login_uid);
  auto paths = lookup_thumbnail_paths(db, keys);
  if (!paths) return Err(std::move(paths).error());
  out.reserve(rows.size());
  // The output keeps the input's order and length; a row with no stored non-NULL path gets none.
  for (auto& r : rows) {
    std::optional<std::string> path;
    auto it = paths->find(key_of(r.id, r.login_uid));
    if (it != paths->end()) path = it->second;
    out.push_back(MessageRow{std::move(r), std::move(path)});
  }
  return out;
}

Result<std::vector<MessageRow>, DbError> select_with_thumbnail_paths(const SqlExecutor& db,
                                                                     entity::Select<Model> select) {
  std::vector<MessageRow> out;
  // The path is read in the same statement as the model, so no second lookup by key is needed.
  select.also_read("thumbnail_path");
  auto r = select.each_with_row(
      db, [&](Model&& m, const configuration::Row& row) -> Result<bool, DbError> {
        auto path = entity::read_column<std::optional<std::string>>(row, "thumbnail_path");
        if (!path) return Err(std::move(path).error());
        out.push_back(MessageRow{std::move(m), std::move(*path)});
        return true;
      });
  if (!r) return Err(std::move(r).error());
  return out;
}

}  // namespace zephyn::repository
