// Sign-in records: the request the front end hands over and the backend's answer.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace zephyn::model {

struct LoginReq {
  std::string grant_type;
  std::string system_type;
  std::string device_type;
  std::string client_id;
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::string account;
  std::string password;
  bool is_auto_login = false;  // omitted: a manual login; null fails
  bool async_data = false;
  std::optional<std::string> uid;
};

struct LoginResp {
  std::string token;
  std::string client;
  std::string refresh_token;
  std::string uid;
  std::string expire;
};

const json::RecordInfo& describe(json::Tag<LoginReq>);
const json::RecordInfo& describe(json::Tag<LoginResp>);

}  // namespace zephyn::model
