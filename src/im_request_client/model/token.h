// Token records: the reply of `get_user_tokens` and the argument of `update_token`.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace zephyn::model {

struct TokenResponse {
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
};

struct UpdateUserTokenRequest {
  std::string uid;
  std::string token;
  std::string refresh_token;  // empty: keep the refresh token already held
};

const json::RecordInfo& describe(json::Tag<TokenResponse>);
const json::RecordInfo& describe(json::Tag<UpdateUserTokenRequest>);

}  // namespace zephyn::model
