// ApiResult: the reply envelope the backend wraps around every answer, and its reader.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "im_request_client/http_client.h"

namespace zephyn::im_request_client {

// Members in declaration order; a missing or null member is absent.
struct ApiResult {
  std::optional<bool> success;
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<std::string> version;
  std::optional<nlohmann::json> data;
};

struct ApiResultOptions {
  // Refuse a key repeated inside an object-valued `data`, as a typed record reader does.
  // Free-form data (the default) keeps the last value, like any parsed JSON object.
  bool strict_data_keys = false;
};

// Reads the whole body of `response`, whatever its status, as an ApiResult: an object (the
// five keys by exact name, others skipped, one of the five twice refused) or an array of exactly
// five values. Every failure is an HttpError of kind Decode; its cause stays internal.
Result<ApiResult, HttpError> parse_api_result(const HttpResponse& response,
                                              ApiResultOptions options = {});

}  // namespace zephyn::im_request_client
