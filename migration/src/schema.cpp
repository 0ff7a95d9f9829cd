/*
 * Turns column descriptions into the CREATE, DROP and ALTER statements the migrations run.
 * Identifiers are always double-quoted. SchemaManager::execute runs a statement, discards its
 * result and keeps only an error. AddColumnMigration pairs an ADD COLUMN in up with the matching
 * DROP COLUMN in down.
 */
#include "migration/src/schema.h"

namespace zephyn::migration {

std::string_view type_word(ColumnType type) {
  switch (type) {
    case ColumnType::String:
      return "varchar";
    case ColumnType::Integer:
      return "integer";
    case ColumnType::BigInteger:
      return "bigint";
    case ColumnType::TinyUnsigned:
      return "tinyint";
    case ColumnType::Boolean:
      return "boolean";
    case ColumnType::Json:
      return "json_text";
  }
  // Reached only by a value outside the enum, which then gets varchar.
  return "varchar";
}

// Each inner quote is doubled: it's becomes 'it''s'.
std::string text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string create_table_sql(std::string_view table, const std::vector<ColumnDefinition>& columns,
                             const std::vector<std::string>& primary_key) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(table) + " ( ";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) sql += ", ";
    first = false;
    sql += quote_ident(c.name);
    sql += ' ';
    sql += type_word(c.type);
    if (c.not_null) sql += " NOT NULL";
    // Constraints are written in a fixed order: NOT NULL, then DEFAULT, then PRIMARY KEY. For
    // example, is_init gives "is_init" boolean NOT NULL DEFAULT FALSE.
    if (c.default_literal) sql += " DEFAULT " + *c.default_literal;
    if (c.primary_key) sql += " PRIMARY KEY";
  }
  // A composite key comes after the last column, for example , PRIMARY KEY ("id", "login_uid").
  if (!primary_key.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < primary_key.size(); ++i) {
      if (i) sql += ", ";
      sql += quote_ident(primary_key[i]);
    }
    sql += ')';
  }
  sql += " )";
  return sql;
}

std::string drop_table_sql(std::string_view table) { return "DROP TABLE " + quote_ident(table); }

// No NOT NULL or default is written, so the new column is nullable and existing rows read NULL in
// it.
std::string add_column_sql(std::string_view table, std::string_view column, ColumnType type) {
  return "ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(column) + " " +
         std::string(type_word(type));
}

std::string drop_column_sql(std::string_view table, std::string_view column) {
  return "ALTER TABLE " + quote_ident(table) + " DROP COLUMN " + quote_ident(column);
}

Result<void, DbError> SchemaManager::execute(const std::string& sql) const {
  auto r = db_.execute(sql);
  if (!r) return Err(std::move(r).error());
  return {};
}

Result<void, DbError> AddColumnMigration::up(const SchemaManager& manager) const {
  return manager.execute(add_column_sql(table_, column_, type_));
}

Result<void, DbError> AddColumnMigration::down(const SchemaManager& manager) const {
  return manager.execute(drop_column_sql(table_, column_));
}

}  // namespace zephyn::migration
