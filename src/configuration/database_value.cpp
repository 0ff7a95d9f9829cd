/*
 * Formats the texts that cross into SQL and back: identifiers quoted for SQL text, a row value
 * looked up by its column name, and the database error messages. The three builders that quote
 * SQLite share one "error returned from database: (code: N) message" body and keep the code beside
 * the text; the others wrap their text in a prefix or leave it as it is.
 */
#include "configuration/database_value.h"

#include <fmt/format.h>

namespace zephyn::configuration {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled: a"b becomes "a""b", so the name cannot close the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

const SqlValue* Row::find(std::string_view name) const {
  const auto& names = *names_;
  // A linear scan in column order, bounded by the shorter of the two vectors; with a column name
  // repeated, the first one wins.
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == name) return &values_[i];
  }
  return nullptr;
}

namespace db_error {

namespace {
std::string from_database(int code, std::string_view message) {
  return fmt::format("error returned from database: (code: {}) {}", code, message);
}
}  // namespace

DbError execution(int code, std::string_view message) {
  return DbError{"Execution Error: " + from_database(code, message), {}, code};
}

DbError query(int code, std::string_view message) {
  return DbError{"Query Error: " + from_database(code, message), {}, code};
}

DbError query_text(std::string_view driver_text) {
  return DbError{fmt::format("Query Error: {}", driver_text), {}};
}

DbError type(std::string_view text) { return DbError{fmt::format("Type Error: {}", text), {}}; }

DbError connection(int code, std::string_view message) {
  return DbError{"Connection Error: " + from_database(code, message), {}, code};
}

DbError acquire_timeout() {
  return DbError{"Failed to acquire connection from pool: Connection pool timed out", {}};
}

DbError custom(std::string_view text) { return DbError{fmt::format("Custom Error: {}", text), {}}; }

DbError plain(std::string text) { return DbError{std::move(text), {}}; }

}  // namespace db_error
}  // namespace zephyn::configuration
