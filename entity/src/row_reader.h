// Reads a result row into typed fields by column name, and turns typed fields into bound
// values. Every failure names the column, the way the row readers of all entities report it.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "configuration/database.h"

namespace zephyn::entity {

using configuration::Row;
using configuration::SqlValue;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::string>)
    return "String";
  else
    return "JsonValue";
}

std::string_view storage_name(const SqlValue& v);
bool valid_utf8(std::string_view s);
DbError decode_error(std::string_view column, std::string_view reason);

// A non-null value as the field type T.
template <class T>
Result<T, DbError> decode(std::string_view column, const SqlValue& v) {
  auto mismatch = [&] {
    return decode_error(column, std::string("mismatched types; stored SQL type `") +
                                    std::string(storage_name(v)) +
                                    "` is not compatible with the field type `" +
                                    std::string(type_name<T>()) + "`");
  };
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json>) {
    const auto* s = std::get_if<std::string>(&v);
    if (!s) return Err(mismatch());
    if (!valid_utf8(*s)) return Err(decode_error(column, "invalid utf-8 sequence"));
    if constexpr (std::is_same_v<T, std::string>) {
      return *s;
    } else {
      auto parsed = nlohmann::json::parse(*s, nullptr, false);
      if (parsed.is_discarded()) return Err(decode_error(column, "stored text is not JSON"));
      return parsed;
    }
  } else {
    const auto* n = std::get_if<std::int64_t>(&v);
    if (!n) return Err(mismatch());
    if constexpr (std::is_same_v<T, bool>) {
      return *n != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return *n;
    } else {
      if (*n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          *n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return Err(decode_error(column, "value " + std::to_string(*n) + " is out of range for `" +
                                            std::string(type_name<T>()) + "`"));
      }
      return static_cast<T>(*n);
    }
  }
}

}  // namespace detail

// The field of type T (std::optional<X> for a nullable column) from the result column named
// `column`: "no column found for name: {}", "A null value was encountered while decoding {}",
// or "error occurred while decoding column {}: {}".
template <class T>
Result<T, DbError> read_column(const Row& row, std::string_view column) {
  const SqlValue* v = row.find(column);
  if (!v)
    return Err(
        configuration::db_error::query_text("no column found for name: " + std::string(column)));
  const bool null = std::holds_alternative<std::monostate>(*v);
  if constexpr (detail::IsOptional<T>::value) {
    if (null) return T{};
    auto r = detail::decode<typename T::value_type>(column, *v);
    if (!r) return Err(std::move(r).error());
    return T{std::move(*r)};
  } else {
    if (null) {
      return Err(configuration::db_error::type("A null value was encountered while decoding \"" +
                                               std::string(column) + "\""));
    }
    return detail::decode<T>(column, *v);
  }
}

// Bound values of field types (NULL for an absent optional).
inline SqlValue to_sql(const std::string& v) { return SqlValue{v}; }
inline SqlValue to_sql(bool v) { return SqlValue{std::int64_t{v ? 1 : 0}}; }
inline SqlValue to_sql(std::int64_t v) { return SqlValue{v}; }
inline SqlValue to_sql(std::int32_t v) { return SqlValue{std::int64_t{v}}; }
inline SqlValue to_sql(std::uint32_t v) { return SqlValue{std::int64_t{v}}; }
inline SqlValue to_sql(std::uint8_t v) { return SqlValue{std::int64_t{v}}; }
inline SqlValue to_sql(const nlohmann::json& v) { return SqlValue{v.dump()}; }
template <class T>
SqlValue to_sql(const std::optional<T>& v) {
  return v ? to_sql(*v) : SqlValue{};
}

}  // namespace zephyn::entity
