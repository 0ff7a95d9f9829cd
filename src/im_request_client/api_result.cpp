/*
 * Decodes a reply body into the five-member envelope, one of either two shapes. A SAX handler
 * forwards every parse event to nlohmann's DOM builder and keeps a stack of the open containers.
 * With that stack it can refuse a repeated envelope key, nesting past kMaxDepth and, on request, a
 * key repeated directly inside an object-valued `data`; none of these show in the built DOM.
 * parse_api_result then reads either an object, by name, or a five-element array, by position.
 * read_member type-checks each value by its index in kFields, and the `success` rule is applied
 * only after all five members have been read.
 */
#include "im_request_client/api_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace zephyn::im_request_client {
namespace {

// Objects and arrays both count. open pushes before it checks, so 128 nested levels pass and the
// 129th fails before the DOM builder sees it.
constexpr std::size_t kMaxDepth = 128;
// The order is load-bearing. read_member switches on the index here (0 `success` through 4
// `data`), and the array form maps its positions to these same indices.
constexpr std::array<std::string_view, 5> kFields{"success", "code", "msg", "version", "data"};

// The DOM parser of nlohmann, watched for what its DOM forgets: repeated keys and depth.
class WatchingSax {
 public:
  using json = nlohmann::json;
  // The second argument turns exceptions off in the DOM builder, so its errors come back as false
  // returns rather than throws.
  WatchingSax(json& root, bool strict_data_keys)
      : dom_(root, false), strict_data_keys_(strict_data_keys) {}

  // Set by fail, which keeps only the first cause, so the reason for the first refusal is the one
  // reported.
  std::optional<std::string> failure;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The container is pushed and the depth checked before the DOM builder is told, so an over-deep
  // container is never built.
  bool start_object(std::size_t n) { return open('o') && dom_.start_object(n); }
  bool start_array(std::size_t n) { return open('a') && dom_.start_array(n); }
  // The parser sends balanced start and end events, so the stack always mirrors the containers
  // that are open right now.
  bool end_object() {
    stack_.pop_back();
    return dom_.end_object();
  }
  bool end_array() {
    stack_.pop_back();
    return dom_.end_array();
  }
  bool key(json::string_t& k) {
    // A size-1 stack holding 'o' means this is a key of the top-level object. Every such key
    // becomes top_key_, so open can tell whether the next container is the value of `data`. Only
    // the five envelope names are checked for repeats; other keys may repeat freely.
    if (stack_.size() == 1 && stack_[0] == 'o') {
      top_key_ = k;
      const bool known = std::find(kFields.begin(), kFields.end(), k) != kFields.end();
      if (known && !top_keys_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    } else if (strict_data_keys_ && stack_.size() == 2 && stack_[0] == 'o' && stack_[1] == 'o' &&
               top_key_ == "data") {
      // This is reached only for keys directly inside an object-valued `data`. Deeper objects, and
      // a `data` that is an array, go unchecked.
      if (!data_keys_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    }
    return dom_.key(k);
  }
  // A syntax error becomes the failure text, taken from nlohmann's exception message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  bool open(char kind) {
    stack_.push_back(kind);
    if (stack_.size() > kMaxDepth) return fail("recursion limit exceeded");
    // This opens a fresh key set for the container that is the value of top-level `data`. A second
    // `data` key is already refused in key, so only one set is ever filled.
    if (stack_.size() == 2 && stack_[0] == 'o' && top_key_ == "data") data_keys_.clear();
    return true;
  }
  bool fail(std::string why) {
    if (!failure) failure = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  bool strict_data_keys_;
  std::vector<char> stack_;
  std::set<std::string, std::less<>> top_keys_;
  std::set<std::string, std::less<>> data_keys_;
  std::string top_key_;
};

// A null value is treated like a missing one and leaves the member empty. For `code`, nlohmann
// stores a non-negative integer as unsigned and a negative one as integer, so both branches are
// needed. For example, 2147483648 fails the unsigned range check, -5 passes the integer one, and
// 1.0 gets the type error.
Result<void, std::string> read_member(ApiResult& out, std::size_t field, nlohmann::json& v) {
  if (v.is_null()) return {};
  switch (field) {
    case 0:
      if (!v.is_boolean())
        return Err(std::string("invalid type for `success`, expected a boolean"));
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
        if (i < std::numeric_limits<std::int32_t>::min() ||
            i > std::numeric_limits<std::int32_t>::max())
          return Err(std::string("invalid value for `code`, expected i32"));
        out.code = static_cast<std::int32_t>(i);
        return {};
      }
      return Err(std::string("invalid type for `code`, expected i32"));
    }
    case 2:
    case 3:
      if (!v.is_string())
        return Err(fmt::format("invalid type for `{}`, expected a string", kFields[field]));
      (field == 2 ? out.msg : out.version) = v.get<std::string>();
      return {};
    default:
      // The value is moved out of the DOM; the caller discards the DOM afterwards.
      out.data = std::move(v);
      return {};
  }
}

}  // namespace

Result<void, HttpError> check_success_field(const std::optional<bool>& success, SuccessField rule) {
  // A null `success` was left empty by read_member, so it fails here just as a missing one does.
  if (rule == SuccessField::Required && !success)
    return Err(HttpError::decode("missing field `success`"));
  return {};
}

Result<ApiResult, HttpError> parse_api_result(const HttpResponse& response,
                                              ApiResultOptions options) {
  nlohmann::json value;
  WatchingSax sax(value, options.strict_data_keys);
  // sax_parse returns false both when the handler refuses an event and on a syntax error. "invalid
  // JSON" covers a false return with no recorded cause.
  const bool parsed = nlohmann::json::sax_parse(response.body, &sax);
  if (!parsed || sax.failure) return Err(HttpError::decode(sax.failure.value_or("invalid JSON")));

  ApiResult out;
  if (value.is_object()) {
    // Keys outside the five are never looked up. Repeats among the five were already refused
    // during the parse, so find sees at most one of each.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) continue;
      if (auto r = read_member(out, i, *it); !r) return Err(HttpError::decode(r.error()));
    }
    // This check comes after the loop, so a wrong type in a later member is reported before a
    // missing `success`.
    if (auto present = check_success_field(out.success, options.success); !present)
      return Err(std::move(present.error()));
    return out;
  }
  if (value.is_array()) {
    // Only exactly five elements pass. For example, a four-element array fails with "invalid
    // length 4".
    if (value.size() != kFields.size())
      return Err(HttpError::decode(fmt::format(
          "invalid length {}, expected struct ApiResult with 5 elements", value.size())));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto r = read_member(out, i, value[i]); !r) return Err(HttpError::decode(r.error()));
    }
    if (auto present = check_success_field(out.success, options.success); !present)
      return Err(std::move(present.error()));
    return out;
  }
  // This is reached for a top-level string, number, boolean or null.
  return Err(HttpError::decode("invalid type, expected struct ApiResult"));
}

}  // namespace zephyn::im_request_client
