/*
 * Table maps to "im_user"; every other value maps to "token".
 */
#include "migration/src/m20241220_000002_add_token_field.h"

namespace zephyn::migration {

std::string_view iden(ImUserToken v) { return v == ImUserToken::Table ? "im_user" : "token"; }

}  // namespace zephyn::migration
