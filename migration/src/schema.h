// Builds the schema statements the migrations issue, written the one way SQLite stores them:
// quoted identifiers, SQLite type words, constraints in a fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "configuration/database.h"

namespace zephyn::migration {

enum class ColumnType { String, Integer, BigInteger, TinyUnsigned, Boolean, Json };

// The type word written for SQLite.
std::string_view type_word(ColumnType type);

// "name" with inner quotes doubled.
inline std::string quote_ident(std::string_view name) {
  return configuration::quote_identifier(name);
}

struct ColumnDefinition {
  std::string name;
  ColumnType type;
  bool not_null = false;
  // Already an SQL literal (FALSE, 'pending').
  std::optional<std::string> default_literal;
  bool primary_key = false;
};

// An SQL text literal: single quotes, inner ones doubled.
std::string text_literal(std::string_view text);

// CREATE TABLE IF NOT EXISTS "t" ( <columns>[, PRIMARY KEY ("a", "b")] )
std::string create_table_sql(std::string_view table, const std::vector<ColumnDefinition>& columns,
                             const std::vector<std::string>& primary_key = {});
std::string drop_table_sql(std::string_view table);
std::string add_column_sql(std::string_view table, std::string_view column, ColumnType type);
std::string drop_column_sql(std::string_view table, std::string_view column);

// What a migration runs its statements through.
class SchemaManager {
 public:
  explicit SchemaManager(const configuration::SqlExecutor& db) : db_(db) {}
  Result<void, DbError> execute(const std::string& sql) const;
  const configuration::SqlExecutor& db() const { return db_; }

 private:
  const configuration::SqlExecutor& db_;
};

// One migration: a name and its two directions. Stateless.
class Migration {
 public:
  virtual ~Migration() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void, DbError> up(const SchemaManager& manager) const = 0;
  virtual Result<void, DbError> down(const SchemaManager& manager) const = 0;
};

// A migration that appends one nullable column to one table.
class AddColumnMigration : public Migration {
 public:
  AddColumnMigration(std::string_view name, std::string_view table, std::string_view column,
                     ColumnType type)
      : name_(name), table_(table), column_(column), type_(type) {}
  std::string_view name() const override { return name_; }
  Result<void, DbError> up(const SchemaManager& manager) const override;
  Result<void, DbError> down(const SchemaManager& manager) const override;

 private:
  std::string_view name_, table_, column_;
  ColumnType type_;
};

}  // namespace zephyn::migration
