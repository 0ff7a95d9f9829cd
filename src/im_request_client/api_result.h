// ApiResult: the reply envelope the backend wraps around every answer, and its reader.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "im_request_client/http_client.h"
#include "im_request_client/model/api_result.h"

namespace zephyn::im_request_client {

// Members in declaration order; a missing or null member is absent.
struct ApiResult {
  std::optional<bool> success;
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<std::string> version;
  std::optional<nlohmann::json> data;
};

// Whether an envelope without `success` (absent or null) decodes. The room, member and
// contact calls read it as a required boolean; the generic request path and the sign-in calls
// take it as optional.
enum class SuccessField { Optional, Required };

struct ApiResultOptions {
  // Refuse a key repeated inside an object-valued `data`, as a typed record reader does.
  // Free-form data (the default) keeps the last value, like any parsed JSON object.
  bool strict_data_keys = false;
  SuccessField success = SuccessField::Optional;
};

// The decoding failure of an envelope that lacks a required `success`, else nothing.
Result<void, HttpError> check_success_field(const std::optional<bool>& success, SuccessField rule);

// Reads the whole body of `response`, whatever its status, as an ApiResult: an object (the
// five keys by exact name, others skipped, one of the five twice refused) or an array of exactly
// five values. Every failure is an HttpError of kind Decode; its cause stays internal.
Result<ApiResult, HttpError> parse_api_result(const HttpResponse& response,
                                              ApiResultOptions options = {});

// The envelope with a typed `data`, read in one strict pass over the reply text (a repeated
// key or a `data` of the wrong type fails whatever the code), `success` as `rule` says.
template <class T>
Result<model::ApiResult<T>, HttpError> decode_typed_api_result(std::string_view body,
                                                               SuccessField rule) {
  auto envelope = model::decode_api_result<T>(body);
  if (!envelope) return Err(HttpError::decode(std::move(envelope.error())));
  if (auto present = check_success_field(envelope->success, rule); !present)
    return Err(std::move(present.error()));
  return std::move(*envelope);
}

}  // namespace zephyn::im_request_client
