/*
 * Reads typed fields out of a JSON object and names wrong values with fixed failure texts. member
 * is used by all four optional readers: it returns null for a missing key or a JSON null, which
 * leaves the result absent. Each reader then checks the kind, and the integer readers also check
 * the range, before converting. req_string is stricter, because a present null is a kind error
 * rather than a missing field. describe supplies the value's wording for every failure text.
 */
#include "entity/src/json_form.h"

#include <fmt/format.h>

namespace zephyn::entity::json_form {

std::string describe(const nlohmann::json& v) {
  // Objects, and any kind not listed above, fall to "map".
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      // The string is dumped as JSON, so it appears quoted and escaped, e.g. string "x".
      return fmt::format("string {}", nlohmann::json(v.get<std::string>()).dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

namespace {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // Absent and explicit null are treated the same way, as no value.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

Result<std::optional<std::string>, std::string> opt_string(const nlohmann::json& obj,
                                                           std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return Err(invalid_type(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<bool>, std::string> opt_bool(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return Err(invalid_type(*v, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<std::int64_t>, std::string> opt_i64(const nlohmann::json& obj,
                                                         std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<std::int64_t>{};
  // Non-negative integers may be stored as unsigned, so that case is range-checked first:
  // 9223372036854775808 fails with "invalid value", while 5 converts.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Err(fmt::format("invalid value: {}, expected i64", describe(*v)));
    }
    return std::optional<std::int64_t>{static_cast<std::int64_t>(v->get<std::uint64_t>())};
  }
  // Floats, strings and other kinds fail as a wrong type, e.g. 1.5 gives "invalid type: floating
  // point `1.5`, expected i64".
  if (!v->is_number_integer()) return Err(invalid_type(*v, "i64"));
  return std::optional<std::int64_t>{v->get<std::int64_t>()};
}

Result<std::optional<std::uint32_t>, std::string> opt_u32(const nlohmann::json& obj,
                                                          std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<std::uint32_t>{};
  if (!v->is_number_integer()) return Err(invalid_type(*v, "u32"));
  // For unsigned values, anything above 4294967295 fails with "invalid value"; 4294967295 itself
  // passes.
  if (v->is_number_unsigned() ? v->get<std::uint64_t>() > UINT32_MAX : true) {
    return Err(fmt::format("invalid value: {}, expected u32", describe(*v)));
  }
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(v->get<std::uint64_t>())};
}

Result<std::string, std::string> req_string(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // Unlike the optional readers, a present null is not missing here; it fails with "invalid type:
  // null, expected a string".
  if (it == obj.end()) return Err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return Err(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace zephyn::entity::json_form
