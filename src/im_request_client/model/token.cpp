/*
 * Key tables for the token reply and the token update request. Both map refresh_token to the
 * refreshToken key, and each table is built once, on first use.
 */
#include "im_request_client/model/token.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<TokenResponse>) {
  static const RecordInfo info =
      record("TokenResponse", {field<&TokenResponse::token>("token"),
                               field<&TokenResponse::refresh_token>("refreshToken")});
  return info;
}

const RecordInfo& describe(Tag<UpdateUserTokenRequest>) {
  using R = UpdateUserTokenRequest;
  static const RecordInfo info = record(
      "UpdateUserTokenRequest",
      {field<&R::uid>("uid"), field<&R::token>("token"), field<&R::refresh_token>("refreshToken")});
  return info;
}

}  // namespace zephyn::model
