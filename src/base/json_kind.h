// Value kinds: how one C++ type is read from and written to JSON. Each Kind<T> gives
//   expected()              the text failures quote ("a string", "u32", "struct Page")
//   scalar(d, out, s)       take a scalar (text or parsed value)
//   object(d, out), array(d, out)   an object / array starts in the text: push a frame
//   value(d, out, v)        read an already parsed value
//   write(out, v)           append the compact JSON form
// Records (json_record.h) are the primary template; the specialisations below cover text,
// booleans, integers, optionals, lists, maps and free-form values.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json_decode.h"
#include "base/json_write.h"

namespace zephyn::json {

// Declared only here; records get their definition in json_record.h.
template <class T>
struct Kind;

// A scalar view of a parsed value that is neither object nor array.
Scalar scalar_of(const nlohmann::json& v);

// Reads a parsed value into a kind that only takes scalars.
template <class K, class T>
bool scalar_value(Decoder& d, T& out, const nlohmann::json& v) {
  // Both paths share one check: a parsed scalar is viewed as a Scalar and given to K::scalar, so
  // it fails with the text path's message. An object where a string belongs reads "invalid type:
  // map, expected a string".
  if (v.is_object()) return d.invalid_type(kFoundMap, K::expected());
  if (v.is_array()) return d.invalid_type(kFoundSequence, K::expected());
  Scalar s = scalar_of(v);
  return K::scalar(d, out, s);
}

template <>
struct Kind<std::string> {
  static std::string_view expected() { return "a string"; }
  // Takes the parser's buffer when movable; a parsed value's string is copied.
  static bool scalar(Decoder& d, std::string& out, Scalar& s) {
    if (s.type != Scalar::Type::String) return d.invalid_type(describe(s), expected());
    if (s.movable)
      out = std::move(*s.s);
    else
      out = *s.s;
    return true;
  }
  // A container where a string belongs fails at its opening event, so no frame is pushed and the
  // parser stops there.
  static bool object(Decoder& d, std::string&) { return d.invalid_type(kFoundMap, expected()); }
  static bool array(Decoder& d, std::string&) { return d.invalid_type(kFoundSequence, expected()); }
  static bool value(Decoder& d, std::string& out, const nlohmann::json& v) {
    return scalar_value<Kind>(d, out, v);
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Kind<bool> {
  static std::string_view expected() { return "a boolean"; }
  static bool scalar(Decoder& d, bool& out, Scalar& s) {
    if (s.type != Scalar::Type::Bool) return d.invalid_type(describe(s), expected());
    out = s.b;
    return true;
  }
  static bool object(Decoder& d, bool&) { return d.invalid_type(kFoundMap, expected()); }
  static bool array(Decoder& d, bool&) { return d.invalid_type(kFoundSequence, expected()); }
  static bool value(Decoder& d, bool& out, const nlohmann::json& v) {
    return scalar_value<Kind>(d, out, v);
  }
  static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

// Integer kinds take integer tokens only: no fraction, no exponent, no digits in a string.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Kind<I> {
  // Named by signedness and size, so std::uint16_t gives "u16"; 8-byte types fall to the default.
  static std::string_view expected() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  // For i8, 200 arrives as Uint and exceeds 127, giving "invalid value: integer `200`, expected
  // i8". For u32, -1 arrives as Int below zero and is refused the same way. Floats, strings,
  // booleans and null are an invalid type.
  static bool scalar(Decoder& d, I& out, Scalar& s) {
    if (s.type == Scalar::Type::Uint) {
      if (s.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return d.invalid_value(describe(s), expected());
      out = static_cast<I>(s.u);
      return true;
    }
    if (s.type == Scalar::Type::Int) {
      if constexpr (std::is_signed_v<I>) {
        if (s.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
            s.i <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(s.i);
          return true;
        }
      } else if (s.i >= 0) {
        // nlohmann reports "-0" as a signed zero
        out = static_cast<I>(s.i);
        return true;
      }
      return d.invalid_value(describe(s), expected());
    }
    return d.invalid_type(describe(s), expected());
  }
  static bool object(Decoder& d, I&) { return d.invalid_type(kFoundMap, expected()); }
  static bool array(Decoder& d, I&) { return d.invalid_type(kFoundSequence, expected()); }
  static bool value(Decoder& d, I& out, const nlohmann::json& v) {
    return scalar_value<Kind>(d, out, v);
  }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>)
      write_int(out, v);
    else
      write_uint(out, v);
  }
};

// Any JSON number, integer or not, read as a double.
template <>
struct Kind<double> {
  // Integers are converted to double, so one above 2^53 may round, for example 9007199254740993 to
  // 9007199254740992.
  static std::string_view expected() { return "f64"; }
  static bool scalar(Decoder& d, double& out, Scalar& s) {
    switch (s.type) {
      case Scalar::Type::Float:
        out = s.d;
        return true;
      case Scalar::Type::Int:
        out = static_cast<double>(s.i);
        return true;
      case Scalar::Type::Uint:
        out = static_cast<double>(s.u);
        return true;
      default:
        return d.invalid_type(describe(s), expected());
    }
  }
  static bool object(Decoder& d, double&) { return d.invalid_type(kFoundMap, expected()); }
  static bool array(Decoder& d, double&) { return d.invalid_type(kFoundSequence, expected()); }
  static bool value(Decoder& d, double& out, const nlohmann::json& v) {
    return scalar_value<Kind>(d, out, v);
  }
  static void write(std::string& out, double v) { write_double(out, v); }
};

// Optional: a missing key or JSON null is absent; absent is written as null.
template <class T>
struct Kind<std::optional<T>> {
  // Uses the inner kind's name, so failure texts do not mention the optional.
  static decltype(auto) expected() { return Kind<T>::expected(); }
  // Null resets the optional; anything else first makes a default T in place and lets T's kind
  // fill it.
  static bool scalar(Decoder& d, std::optional<T>& out, Scalar& s) {
    if (s.type == Scalar::Type::Null) {
      out.reset();
      return true;
    }
    return Kind<T>::scalar(d, out.emplace(), s);
  }
  // The inner kind may push a frame that holds a reference to the emplaced value, which stays in
  // place while that frame is open.
  static bool object(Decoder& d, std::optional<T>& out) {
    return Kind<T>::object(d, out.emplace());
  }
  static bool array(Decoder& d, std::optional<T>& out) { return Kind<T>::array(d, out.emplace()); }
  static bool value(Decoder& d, std::optional<T>& out, const nlohmann::json& v) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Kind<T>::value(d, out.emplace(), v);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Kind<T>::write(out, *v);
    else
      out.append("null");
  }
};

// Each element is emplaced before it is read, and a nested frame may hold a reference to it. The
// next emplace_back, which may reallocate, comes only after that frame has been popped.
template <class T>
class ListFrame final : public Frame {
 public:
  explicit ListFrame(std::vector<T>& out) : out_(out) {}
  bool scalar(Decoder& d, Scalar& s) override { return Kind<T>::scalar(d, out_.emplace_back(), s); }
  bool start_object(Decoder& d) override { return Kind<T>::object(d, out_.emplace_back()); }
  bool start_array(Decoder& d) override { return Kind<T>::array(d, out_.emplace_back()); }
  // This is the closing event of this frame's own array; the pop takes effect after this returns.
  bool end_array(Decoder& d) override {
    d.pop();
    return true;
  }

 private:
  std::vector<T>& out_;
};

template <class T>
struct Kind<std::vector<T>> {
  static std::string_view expected() { return "a sequence"; }
  static bool scalar(Decoder& d, std::vector<T>&, Scalar& s) {
    return d.invalid_type(describe(s), expected());
  }
  static bool object(Decoder& d, std::vector<T>&) { return d.invalid_type(kFoundMap, expected()); }
  // Replaces any earlier content; the new frame receives the elements until the closing bracket.
  static bool array(Decoder& d, std::vector<T>& out) {
    out.clear();
    d.push(std::make_unique<ListFrame<T>>(out));
    return true;
  }
  // An object is reported as a map, and a scalar goes through scalar_value to scalar(), which
  // refuses it as an invalid type. enter() and leave() bracket the elements so that nesting counts
  // toward kMaxDepth.
  static bool value(Decoder& d, std::vector<T>& out, const nlohmann::json& v) {
    if (!v.is_array())
      return v.is_object() ? d.invalid_type(kFoundMap, expected()) : scalar_value<Kind>(d, out, v);
    if (!d.enter()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v)
      if (!Kind<T>::value(d, out.emplace_back(), item)) return false;
    d.leave();
    return true;
  }
  // {1, 2} is written as "[1,2]", and an empty list as "[]".
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Kind<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// Text-keyed maps: a repeated name keeps its last entry.
template <class M>
class MapFrame final : public Frame {
 public:
  using V = typename M::mapped_type;
  explicit MapFrame(M& out) : out_(out) {}
  // insert_or_assign resets an earlier value, so in {"a":[1],"a":[2]} only [2] remains. References
  // to elements survive later inserts in both std::map and std::unordered_map, so slot_ stays
  // valid.
  bool key(Decoder&, std::string& k) override {
    slot_ = &out_.insert_or_assign(std::move(k), V{}).first->second;
    return true;
  }
  // Each value goes to the slot set by the key just before it.
  bool scalar(Decoder& d, Scalar& s) override { return Kind<V>::scalar(d, *slot_, s); }
  bool start_object(Decoder& d) override { return Kind<V>::object(d, *slot_); }
  bool start_array(Decoder& d) override { return Kind<V>::array(d, *slot_); }
  bool end_object(Decoder& d) override {
    d.pop();
    return true;
  }

 private:
  M& out_;
  V* slot_ = nullptr;
};

template <class M>
struct MapKind {
  using V = typename M::mapped_type;
  static std::string_view expected() { return "a map"; }
  static bool scalar(Decoder& d, M&, Scalar& s) { return d.invalid_type(describe(s), expected()); }
  // Replaces earlier content and pushes a frame for the members.
  static bool object(Decoder& d, M& out) {
    out.clear();
    d.push(std::make_unique<MapFrame<M>>(out));
    return true;
  }
  static bool array(Decoder& d, M&) { return d.invalid_type(kFoundSequence, expected()); }
  // Same shape as the list's: arrays are reported as a sequence, and scalars are refused through
  // scalar().
  static bool value(Decoder& d, M& out, const nlohmann::json& v) {
    if (!v.is_object())
      return v.is_array() ? d.invalid_type(kFoundSequence, expected())
                          : scalar_value<MapKind>(d, out, v);
    if (!d.enter()) return false;
    out.clear();
    for (const auto& [k, item] : v.items())
      if (!Kind<V>::value(d, out.insert_or_assign(k, V{}).first->second, item)) return false;
    d.leave();
    return true;
  }
  // Entries follow the map's iteration order: sorted by key for std::map, unspecified for
  // std::unordered_map.
  static void write(std::string& out, const M& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Kind<V>::write(out, item);
    }
    out.push_back('}');
  }
};

// Only maps keyed by std::string have a kind.
template <class V>
struct Kind<std::unordered_map<std::string, V>> : MapKind<std::unordered_map<std::string, V>> {};
template <class V>
struct Kind<std::map<std::string, V>> : MapKind<std::map<std::string, V>> {};

// Builds a free-form value from the events of one object or array.
class ValueFrame final : public Frame {
 public:
  // Kind<nlohmann::json> has already set the root to an empty object or array, and that opening
  // event went to the parent frame. The matching close therefore empties stack_ and pops this
  // frame.
  explicit ValueFrame(nlohmann::json& root) : stack_{&root} {}
  bool scalar(Decoder& d, Scalar& s) override;
  bool start_object(Decoder& d) override;
  bool start_array(Decoder& d) override;
  bool key(Decoder& d, std::string& k) override;
  bool end_object(Decoder& d) override { return close(d); }
  bool end_array(Decoder& d) override { return close(d); }

 private:
  nlohmann::json* add(nlohmann::json&& v);
  bool close(Decoder& d);
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* slot_ = nullptr;
};

nlohmann::json scalar_to_value(Scalar& s);

// Whether `v` nests more than `limit` arrays and objects (measured without recursion).
bool deeper_than(const nlohmann::json& v, int limit);

template <>
struct Kind<nlohmann::json> {
  static std::string_view expected() { return "any valid JSON value"; }
  // Every scalar is taken, null included.
  static bool scalar(Decoder&, nlohmann::json& out, Scalar& s) {
    out = scalar_to_value(s);
    return true;
  }
  static bool object(Decoder& d, nlohmann::json& out) {
    out = nlohmann::json::object();
    d.push(std::make_unique<ValueFrame>(out));
    return true;
  }
  static bool array(Decoder& d, nlohmann::json& out) {
    out = nlohmann::json::array();
    d.push(std::make_unique<ValueFrame>(out));
    return true;
  }
  // The allowance is what is left of kMaxDepth: at depth 2, a value nesting more than 126 levels
  // fails.
  static bool value(Decoder& d, nlohmann::json& out, const nlohmann::json& v) {
    // copying is recursive in nlohmann; refuse what the text reader would refuse
    if (deeper_than(v, kMaxDepth - d.depth())) return d.fail("recursion limit exceeded");
    out = v;
    return true;
  }
  static void write(std::string& out, const nlohmann::json& v) { write_value(out, v); }
};

// The bottom frame: takes the single top-level value.
template <class T>
class RootFrame final : public Frame {
 public:
  // Sees only the top-level value's scalar or opening event; for a container, the frame its kind
  // pushes takes the members and the closer.
  explicit RootFrame(T& out) : out_(out) {}
  bool scalar(Decoder& d, Scalar& s) override { return Kind<T>::scalar(d, out_, s); }
  bool start_object(Decoder& d) override { return Kind<T>::object(d, out_); }
  bool start_array(Decoder& d) override { return Kind<T>::array(d, out_); }

 private:
  T& out_;
};

}  // namespace zephyn::json
