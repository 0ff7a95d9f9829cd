// Adds im_user.token, where the signed-in user's access token is kept.
#pragma once

#include "migration/src/schema.h"

namespace zephyn::migration {

enum class ImUserToken { Table, Token };
std::string_view iden(ImUserToken v);

class M20241220AddTokenField : public AddColumnMigration {
 public:
  M20241220AddTokenField()
      : AddColumnMigration("m20241220_000002_add_token_field", iden(ImUserToken::Table),
                           iden(ImUserToken::Token), ColumnType::String) {}
};

}  // namespace zephyn::migration
