// The JSON kit. Free-form values are nlohmann::json (objects keep keys in byte order).
// Described records (json_record.h) are read strictly, from JSON text or from a parsed
// value, and written compactly in declared field order.
//
//   auto r = json::decode<Page>(text);          // Result<Page, std::string>
//   std::string s = json::encode(page);         // {"records":[...],"total":"3","size":"10"}
//   auto p = json::arg<PageParam>(args, "page_room", "pageParam");
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "base/json_kind.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/result.h"

namespace zephyn::json {

// Reads one T from JSON text; failures end in " at line {} column {}".
template <class T>
Result<T, std::string> decode(std::string_view text) {
  T out{};
  Decoder d(text);
  if (!d.run(std::make_unique<RootFrame<T>>(out))) return Err(d.take_error());
  return out;
}
template <class T>
Result<T, std::string> decode(const std::string& text) {
  return decode<T>(std::string_view(text));
}
template <class T>
Result<T, std::string> decode(const char* text) {
  return decode<T>(std::string_view(text));
}

// Reads one T from an already parsed value; failures carry no position.
template <class T>
Result<T, std::string> decode(const nlohmann::json& value) {
  T out{};
  Decoder d;
  if (!Kind<T>::value(d, out, value)) return Err(d.take_error());
  return out;
}

// Appends the compact form of `v` to `out`.
template <class T>
void write(std::string& out, const T& v) {
  Kind<T>::write(out, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Kind<T>::write(out, v);
  return out;
}

// The written form as a free-form value (keys then sort by byte order).
template <class T>
nlohmann::json to_value(const T& v) {
  return nlohmann::json::parse(encode(v));
}

// One named argument of a front-end command. A missing key (or arguments that are not an
// object) is refused unless T is a std::optional, which then is empty.
template <class T>
Result<T, std::string> arg(const nlohmann::json& args, std::string_view command,
                           std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (detail::is_optional<T>) {
      return T{};
    } else {
      return Err(
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                      command, command, key));
    }
  }
  auto r = decode<T>(*value);
  if (!r)
    return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, command, r.error()));
  return r;
}

}  // namespace zephyn::json
