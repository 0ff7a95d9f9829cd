// Values that cross the SQL boundary: bound parameters, result rows read by column name,
// and the database error texts that every statement failure is reported with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zephyn::configuration {

struct Blob {
  std::vector<unsigned char> bytes;
  bool operator==(const Blob&) const = default;
};

// One SQLite value; the alternative is its storage class (NULL, INTEGER, REAL, TEXT, BLOB).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using SqlParams = std::vector<SqlValue>;

// An identifier as SQL text: "name" with inner quotes doubled. Only for our own table and
// column names; values are always bound.
std::string quote_identifier(std::string_view name);

inline SqlValue sql_null() { return SqlValue{}; }
inline SqlValue sql_text(std::string v) { return SqlValue{std::move(v)}; }
inline SqlValue sql_text(const char* v) { return SqlValue{std::string(v)}; }
inline SqlValue sql_text(std::string_view v) { return SqlValue{std::string(v)}; }
inline SqlValue sql_int(std::int64_t v) { return SqlValue{v}; }
inline SqlValue sql_bool(bool v) { return SqlValue{std::int64_t{v ? 1 : 0}}; }
inline SqlValue sql_text(const std::optional<std::string>& v) {
  return v ? SqlValue{*v} : SqlValue{};
}
template <class Int>
requires std::is_integral_v<Int> SqlValue sql_int(const std::optional<Int>& v) {
  return v ? SqlValue{static_cast<std::int64_t>(*v)} : SqlValue{};
}
inline SqlValue sql_bool(const std::optional<bool>& v) { return v ? sql_bool(*v) : SqlValue{}; }

// A result row: the statement's column names (shared by all rows of one result) and values.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // The value of the first result column with exactly this name, or nullptr.
  const SqlValue* find(std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<SqlValue>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// Builders of the database error texts (DbError::text is the full display text). The three
// that quote SQLite also keep its extended result code in DbError::code.
namespace db_error {
// "Execution Error: error returned from database: (code: N) message"
DbError execution(int code, std::string_view message);
// "Query Error: error returned from database: (code: N) message"
DbError query(int code, std::string_view message);
// "Query Error: <driver text>", for failures found while reading a row.
DbError query_text(std::string_view driver_text);
// "Type Error: <text>"
DbError type(std::string_view text);
// "Connection Error: error returned from database: (code: N) message"
DbError connection(int code, std::string_view message);
// The pool had no connection to hand out in time.
DbError acquire_timeout();
// "Custom Error: <text>" for failures of our own outside SQLite.
DbError custom(std::string_view text);
// Texts the row-level operations report without a prefix.
DbError plain(std::string text);
}  // namespace db_error

// The wrapped database error as the rest of the program sees it ("Database error: {}").
inline AppError to_app_error(DbError e) { return AppError::database(std::move(e)); }

}  // namespace zephyn::configuration
