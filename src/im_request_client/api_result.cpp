#include "im_request_client/api_result.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace zephyn::im_request_client {
namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::array<std::string_view, 5> kFields{"success", "code", "msg", "version", "data"};

// Watches the parse for what nlohmann's DOM forgets: repeated keys and nesting depth.
struct KeyWatch {
  bool strict_data_keys = false;
  std::vector<char> stack;  // 'o' or 'a' per open container
  std::set<std::string> top_keys;
  std::set<std::string> data_keys;
  std::string current_top_key;
  std::optional<std::string> failure;

  bool on_event(nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        stack.push_back(event == E::object_start ? 'o' : 'a');
        if (stack.size() > kMaxDepth && !failure) failure = "recursion limit exceeded";
        if (stack.size() == 2 && stack[0] == 'o' && current_top_key == "data") data_keys.clear();
        break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (stack.size() == 1 && stack[0] == 'o') {
          current_top_key = key;
          bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
          if (known && !top_keys.insert(key).second && !failure) failure = fmt::format("duplicate field `{}`", key);
        } else if (strict_data_keys && stack.size() == 2 && stack[0] == 'o' && stack[1] == 'o' &&
                   current_top_key == "data") {
          if (!data_keys.insert(key).second && !failure) failure = fmt::format("duplicate field `{}`", key);
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  }
};

Result<void, std::string> read_member(ApiResult& out, std::size_t field, const nlohmann::json& v) {
  if (v.is_null()) return {};
  switch (field) {
    case 0:
      if (!v.is_boolean()) return Err(std::string("invalid type for `success`, expected a boolean"));
      out.success = v.get<bool>();
      return {};
    case 1: {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
          return Err(std::string("invalid value for `code`, expected i32"));
        out.code = static_cast<std::int32_t>(u);
        return {};
      }
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
          return Err(std::string("invalid value for `code`, expected i32"));
        out.code = static_cast<std::int32_t>(i);
        return {};
      }
      return Err(std::string("invalid type for `code`, expected i32"));
    }
    case 2:
    case 3:
      if (!v.is_string()) return Err(fmt::format("invalid type for `{}`, expected a string", kFields[field]));
      (field == 2 ? out.msg : out.version) = v.get<std::string>();
      return {};
    default:
      out.data = v;
      return {};
  }
}

}  // namespace

Result<ApiResult, HttpError> parse_api_result(const HttpResponse& response, ApiResultOptions options) {
  KeyWatch watch;
  watch.strict_data_keys = options.strict_data_keys;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        response.body,
        [&watch](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) { return watch.on_event(event, parsed); });
  } catch (const nlohmann::json::exception& e) {
    return Err(HttpError::decode(e.what()));
  }
  if (watch.failure) return Err(HttpError::decode(*watch.failure));

  ApiResult out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) continue;
      if (auto r = read_member(out, i, *it); !r) return Err(HttpError::decode(r.error()));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != kFields.size())
      return Err(HttpError::decode(fmt::format("invalid length {}, expected struct ApiResult with 5 elements", value.size())));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto r = read_member(out, i, value[i]); !r) return Err(HttpError::decode(r.error()));
    }
    return out;
  }
  return Err(HttpError::decode("invalid type, expected struct ApiResult"));
}

}  // namespace zephyn::im_request_client
