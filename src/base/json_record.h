// Record descriptions: a record is described once (its name in failure texts and its
// fields: key, member, required / optional / defaulted) and gets its strict decoder and its
// writer from that description. For a record `Foo`, in Foo's namespace:
//
//   const json::RecordInfo& describe(json::Tag<Foo>) {
//     static const json::RecordInfo info = json::record("Foo", {
//         json::field<&Foo::id>("id"),                       // std::string: required
//         json::field<&Foo::note>("note"),                   // std::optional: optional
//         json::field<&Foo::flag>("flag", json::Defaulted)}); // missing -> member's default
//     return info;
//   }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_kind.h"

namespace zephyn::json {

template <class T>
struct Tag {};

enum class Presence : std::uint8_t {
  Auto,       // optional when the member is a std::optional, required otherwise
  Required,   // missing or null fails
  Optional,   // missing or null is absent
  Defaulted,  // missing keeps the member's default; null still fails for non-optionals
};
inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence Defaulted = Presence::Defaulted;

// One described field, with the member reached through type-erased accessors.
struct Field {
  std::string_view key;
  std::string quoted_key;  // "key": as written
  Presence presence;
  bool (*scalar)(Decoder&, void*, Scalar&);
  bool (*object)(Decoder&, void*);
  bool (*array)(Decoder&, void*);
  bool (*value)(Decoder&, void*, const nlohmann::json&);
  void (*write)(std::string&, const void*);
};

struct RecordInfo {
  std::string name;           // "struct Foo"
  std::string with_elements;  // "struct Foo with 3 elements"
  std::vector<Field> fields;
  bool array_form = true;  // whether a JSON array of the field values is accepted

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) return static_cast<int>(i);
    return -1;
  }
};

struct RecordOptions {
  bool array_form = true;
};

RecordInfo record(std::string_view name, std::initializer_list<Field> fields,
                  RecordOptions options = {});

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <auto M>
Field field(std::string_view key, Presence presence = Presence::Auto) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  using V = typename detail::MemberOf<decltype(M)>::Value;
  if (presence == Presence::Auto)
    presence = detail::is_optional<V> ? Presence::Optional : Presence::Required;
  std::string quoted;
  write_string(quoted, key);
  quoted.push_back(':');
  return Field{
      key,
      std::move(quoted),
      presence,
      [](Decoder& d, void* o, Scalar& s) { return Kind<V>::scalar(d, static_cast<C*>(o)->*M, s); },
      [](Decoder& d, void* o) { return Kind<V>::object(d, static_cast<C*>(o)->*M); },
      [](Decoder& d, void* o) { return Kind<V>::array(d, static_cast<C*>(o)->*M); },
      [](Decoder& d, void* o, const nlohmann::json& v) {
        return Kind<V>::value(d, static_cast<C*>(o)->*M, v);
      },
      [](std::string& out, const void* o) { Kind<V>::write(out, static_cast<const C*>(o)->*M); },
  };
}

// Type-erased record reading and writing (json_record.cpp).
bool record_scalar(Decoder& d, const RecordInfo& info, Scalar& s);
bool record_object(Decoder& d, const RecordInfo& info, void* out);
bool record_array(Decoder& d, const RecordInfo& info, void* out);
bool record_value(Decoder& d, const RecordInfo& info, void* out, const nlohmann::json& v);
void record_write(std::string& out, const RecordInfo& info, const void* in);

template <class T>
concept Described = requires {
  { describe(Tag<T>{}) } -> std::same_as<const RecordInfo&>;
};

// Records: every type that has a description.
template <class T>
struct Kind {
  static_assert(Described<T>, "no JSON kind for this type: describe it with json::record");
  static const RecordInfo& info() { return describe(Tag<T>{}); }
  static const std::string& expected() { return info().name; }
  static bool scalar(Decoder& d, T&, Scalar& s) { return record_scalar(d, info(), s); }
  static bool object(Decoder& d, T& out) { return record_object(d, info(), &out); }
  static bool array(Decoder& d, T& out) { return record_array(d, info(), &out); }
  static bool value(Decoder& d, T& out, const nlohmann::json& v) {
    return record_value(d, info(), &out, v);
  }
  static void write(std::string& out, const T& v) { record_write(out, info(), &v); }
};

}  // namespace zephyn::json
