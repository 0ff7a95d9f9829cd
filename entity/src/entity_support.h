// The machinery every entity shares: column definitions, the three-state slots of an active
// model, the select builder, and the insert / update statements built from slots.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "configuration/database.h"
#include "entity/src/row_reader.h"

namespace zephyn::entity {

using configuration::SqlExecutor;
using configuration::SqlParams;

// Abstract column types as the entities declare them.
enum class ColumnType { String, Integer, BigInteger, Unsigned, TinyUnsigned, Boolean, Json };

struct ColumnDef {
  ColumnType type;
  bool nullable;
  bool operator==(const ColumnDef&) const = default;
};

// A slot of an active model: a new value (Set), the value as read (Unchanged), or nothing.
enum class SlotState { Set, Unchanged, NotSet };

template <class T>
struct ActiveValue {
  SlotState state = SlotState::NotSet;
  T value{};

  static ActiveValue set(T v) { return ActiveValue{SlotState::Set, std::move(v)}; }
  static ActiveValue unchanged(T v) { return ActiveValue{SlotState::Unchanged, std::move(v)}; }
  static ActiveValue not_set() { return ActiveValue{}; }
  bool holds_value() const { return state != SlotState::NotSet; }
  ActiveValue& operator=(T v) {
    state = SlotState::Set;
    value = std::move(v);
    return *this;
  }
};

// One slot seen from outside its entity: column name, state and a copy of the value.
struct SlotView {
  std::string_view column;
  SlotState state;
  SqlValue value;
};

// "name" with inner quotes doubled.
inline std::string quote(std::string_view name) { return configuration::quote_identifier(name); }

// A select of every column of one entity; conditions, order, limit and offset are added by
// the caller, and each result row is read into the entity's Model.
template <class Model>
class Select {
 public:
  using Reader = Result<Model, DbError> (*)(const Row&);

  Select(std::string_view table, std::vector<std::string_view> columns, Reader reader)
      : table_(table), columns_(std::move(columns)), reader_(reader) {}

  // `"table"."column" = ?`
  Select& eq(std::string_view column, SqlValue value) {
    return filter(qualified(column) + " = ?", {std::move(value)});
  }
  // `"table"."column" < ?`
  Select& lt(std::string_view column, SqlValue value) {
    return filter(qualified(column) + " < ?", {std::move(value)});
  }
  // A condition of our own with its bound values; joined to the others with AND.
  Select& filter(std::string condition, SqlParams params = {}) {
    conditions_.push_back(std::move(condition));
    for (auto& p : params) params_.push_back(std::move(p));
    return *this;
  }
  Select& order_by_desc(std::string_view column) { return order_by(qualified(column) + " DESC"); }
  Select& order_by_asc(std::string_view column) { return order_by(qualified(column) + " ASC"); }
  Select& order_by(std::string expression) {
    order_.push_back(std::move(expression));
    return *this;
  }
  Select& limit(std::uint64_t n) {
    limit_ = n;
    return *this;
  }
  Select& offset(std::uint64_t n) {
    offset_ = n;
    return *this;
  }

  std::string qualified(std::string_view column) const {
    return quote(table_) + "." + quote(column);
  }

  // Reads `column` too, after the record's own: each_with_row() hands it over with the record.
  Select& also_read(std::string_view column) {
    extra_.push_back(column);
    return *this;
  }

  std::string sql() const {
    std::string s = "SELECT ";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) s += ", ";
      s += qualified(columns_[i]);
    }
    for (const auto column : extra_) s += ", " + qualified(column);
    s += " FROM " + quote(table_);
    append_tail(s);
    return s;
  }
  const SqlParams& params() const { return params_; }

  Result<std::vector<Model>, DbError> all(const SqlExecutor& db) const {
    std::vector<Model> out;
    auto r = each(db, [&](Model&& m) -> Result<bool, DbError> {
      out.push_back(std::move(m));
      return true;
    });
    if (!r) return Err(std::move(r).error());
    return out;
  }

  // Each row's record in turn, none kept; `on_model` answers false to stop early.
  Result<void, DbError> each(const SqlExecutor& db,
                             const std::function<Result<bool, DbError>(Model&&)>& on_model) const {
    return db.query_each(sql(), params_, [&](const Row& row) -> Result<bool, DbError> {
      auto m = reader_(row);
      if (!m) return Err(std::move(m).error());
      return on_model(std::move(*m));
    });
  }

  // The same, with the row the record was read from (for the columns of also_read()).
  Result<void, DbError> each_with_row(
      const SqlExecutor& db,
      const std::function<Result<bool, DbError>(Model&&, const Row&)>& on_row) const {
    return db.query_each(sql(), params_, [&](const Row& row) -> Result<bool, DbError> {
      auto m = reader_(row);
      if (!m) return Err(std::move(m).error());
      return on_row(std::move(*m), row);
    });
  }

  // The first row (the statement asks for one).
  Result<std::optional<Model>, DbError> one(const SqlExecutor& db) const {
    Select copy = *this;
    copy.limit_ = 1;
    std::optional<Model> out;
    auto r = db.query_each(copy.sql(), copy.params_, [&](const Row& row) -> Result<bool, DbError> {
      auto m = reader_(row);
      if (!m) return Err(std::move(m).error());
      out.emplace(std::move(*m));
      return false;
    });
    if (!r) return Err(std::move(r).error());
    return out;
  }

  Result<std::uint64_t, DbError> count(const SqlExecutor& db) const {
    std::string s = "SELECT COUNT(*) AS num_items FROM " + quote(table_);
    append_tail(s);
    auto row = db.query_one(s, params_);
    if (!row) return Err(std::move(row).error());
    if (!*row) return std::uint64_t{0};
    auto n = read_column<std::int64_t>(**row, "num_items");
    if (!n) return Err(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
  }

 private:
  void append_tail(std::string& s) const {
    for (std::size_t i = 0; i < conditions_.size(); ++i) {
      s += i ? " AND " : " WHERE ";
      s += conditions_[i];
    }
    for (std::size_t i = 0; i < order_.size(); ++i) {
      s += i ? ", " : " ORDER BY ";
      s += order_[i];
    }
    if (limit_) s += " LIMIT " + std::to_string(*limit_);
    if (offset_) {
      if (!limit_) s += " LIMIT -1";
      s += " OFFSET " + std::to_string(*offset_);
    }
  }

  std::string_view table_;
  std::vector<std::string_view> columns_;
  std::vector<std::string_view> extra_;
  Reader reader_;
  std::vector<std::string> conditions_;
  SqlParams params_;
  std::vector<std::string> order_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> offset_;
};

// INSERT INTO "table" (<columns holding a value in any row>) VALUES (...), (...): a row that
// leaves a listed column not set writes NULL there. The number of rows inserted.
Result<std::uint64_t, DbError> insert_rows(const SqlExecutor& db, std::string_view table,
                                           const std::vector<std::vector<SlotView>>& rows);

// UPDATE "table" SET <Set slots other than the key> WHERE <key columns> = ?. No row found by
// the key is the error "None of the records are updated"; nothing Set runs no statement.
Result<void, DbError> update_by_key(const SqlExecutor& db, std::string_view table,
                                    const std::vector<SlotView>& slots,
                                    const std::vector<std::pair<std::string_view, SqlValue>>& key);

// DELETE FROM "table" WHERE <condition>; the number of rows deleted.
Result<std::uint64_t, DbError> delete_where(const SqlExecutor& db, std::string_view table,
                                            const std::string& condition, const SqlParams& params);

}  // namespace zephyn::entity
