// Adds im_user.refresh_token.
#pragma once

#include "migration/src/schema.h"

namespace zephyn::migration {

// Table names im_user, and RefreshToken names the new column.
enum class ImUserRefreshToken { Table, RefreshToken };
// Maps each value to its SQL identifier.
std::string_view iden(ImUserRefreshToken v);

class M20241220AddRefreshTokenField : public AddColumnMigration {
 public:
  // Adds a nullable varchar column; down drops it again.
  M20241220AddRefreshTokenField()
      : AddColumnMigration("m20241220_000003_add_refresh_token_field",
                           iden(ImUserRefreshToken::Table), iden(ImUserRefreshToken::RefreshToken),
                           ColumnType::String) {}
};

}  // namespace zephyn::migration
