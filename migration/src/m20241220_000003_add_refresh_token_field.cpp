/*
 * Names for the refresh-token migration: the im_user table and its refresh_token column.
 */
#include "migration/src/m20241220_000003_add_refresh_token_field.h"

namespace zephyn::migration {

std::string_view iden(ImUserRefreshToken v) {
  return v == ImUserRefreshToken::Table ? "im_user" : "refresh_token";
}

}  // namespace zephyn::migration
