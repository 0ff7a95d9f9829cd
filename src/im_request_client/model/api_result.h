// The backend's reply envelope, generic in its `data`, read in one pass over the reply
// text: a typed `data` (a message list, a page) is decoded straight into its records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zephyn::model {

template <class T = nlohmann::json>
struct ApiResult {
  std::optional<bool> success;
  std::optional<std::int32_t> code;  // 200 success, 401 sign in again, 406 token expired
  std::optional<std::string> msg;
  std::optional<std::string> version;
  std::optional<T> data;  // missing or null: absent
};

template <class T>
const json::RecordInfo& describe(json::Tag<ApiResult<T>>) {
  using R = ApiResult<T>;
  static const json::RecordInfo info =
      json::record("ApiResult", {json::field<&R::success>("success"), json::field<&R::code>("code"),
                                 json::field<&R::msg>("msg"), json::field<&R::version>("version"),
                                 json::field<&R::data>("data")});
  return info;
}

template <class T = nlohmann::json>
Result<ApiResult<T>, std::string> decode_api_result(std::string_view body) {
  return json::decode<ApiResult<T>>(body);
}

}  // namespace zephyn::model
