/*
 * Describes the sign-in request and its reply as JSON records, mapping each snake_case member to
 * its camelCase key through a member pointer. Each table is built once per type as a
 * function-local static and reused on every later encode or decode.
 */
#include "im_request_client/model/login.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<LoginReq>) {
  using R = LoginReq;
  // isAutoLogin is the only member here marked json::Defaulted, so an omitted key is handled
  // differently for it than for the other members.
  static const RecordInfo info =
      record("LoginReq", {field<&R::grant_type>("grantType"), field<&R::system_type>("systemType"),
                          field<&R::device_type>("deviceType"), field<&R::client_id>("clientId"),
                          field<&R::code>("code"), field<&R::redirect_uri>("redirectUri"),
                          field<&R::account>("account"), field<&R::password>("password"),
                          field<&R::is_auto_login>("isAutoLogin", json::Defaulted),
                          field<&R::async_data>("asyncData"), field<&R::uid>("uid")});
  return info;
}

const RecordInfo& describe(Tag<LoginResp>) {
  using R = LoginResp;
  static const RecordInfo info =
      record("LoginResp", {field<&R::token>("token"), field<&R::client>("client"),
                           field<&R::refresh_token>("refreshToken"), field<&R::uid>("uid"),
                           field<&R::expire>("expire")});
  return info;
}

}  // namespace zephyn::model
