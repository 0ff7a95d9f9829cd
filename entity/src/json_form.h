// Reading typed fields out of a JSON object with the wire texts for wrong kinds and ranges.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::entity::json_form {

// "integer `7`", "string \"x\"", "null", ... as the failure texts name a value.
std::string describe(const nlohmann::json& v);

// Field readers: a missing key or null leaves an optional absent; the wrong kind fails with
// "invalid type: {}, expected {}", an integer out of range with "invalid value: {}, expected {}".
Result<std::optional<std::string>, std::string> opt_string(const nlohmann::json& obj,
                                                           std::string_view key);
Result<std::optional<bool>, std::string> opt_bool(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::int64_t>, std::string> opt_i64(const nlohmann::json& obj,
                                                         std::string_view key);
Result<std::optional<std::uint32_t>, std::string> opt_u32(const nlohmann::json& obj,
                                                          std::string_view key);
// A required text: missing is "missing field `{}`".
Result<std::string, std::string> req_string(const nlohmann::json& obj, std::string_view key);

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace zephyn::entity::json_form
