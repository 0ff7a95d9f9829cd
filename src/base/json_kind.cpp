/*
 * Converts between parsed values and Scalar, measures nesting without recursion, and rebuilds
 * free-form values from text events in ValueFrame. ValueFrame keeps a stack of open containers and
 * a slot set by the last key. Each scalar or new container lands in the top array, or in that slot
 * when the top is an object.
 */
#include "base/json_kind.h"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <utility>
#include <vector>

namespace zephyn::json {

// Objects, arrays and null all stay Null here, so callers screen out objects and arrays first.
Scalar scalar_of(const nlohmann::json& v) {
  Scalar s;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      s.type = Scalar::Type::Bool;
      s.b = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      s.type = Scalar::Type::Int;
      s.i = v.get<std::int64_t>();
      // a parsed value may hold a non-negative number as signed
      if (s.i >= 0) {
        s.type = Scalar::Type::Uint;
        s.u = static_cast<std::uint64_t>(s.i);
      }
      break;
    case nlohmann::json::value_t::number_unsigned:
      s.type = Scalar::Type::Uint;
      s.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      s.type = Scalar::Type::Float;
      s.d = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      s.type = Scalar::Type::String;
      // The pointer is const_cast, but movable stays false, so kinds copy the string and the
      // parsed value is left intact.
      s.s = const_cast<std::string*>(&v.get_ref<const std::string&>());
      s.movable = false;
      break;
    default:
      break;
  }
  return s;
}

nlohmann::json scalar_to_value(Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Null:
      return nullptr;
    case Scalar::Type::Bool:
      return s.b;
    case Scalar::Type::Int:
      return s.i;
    case Scalar::Type::Uint:
      return s.u;
    case Scalar::Type::Float:
      return s.d;
    case Scalar::Type::String:
      return s.movable ? std::move(*s.s) : *s.s;
  }
  return nullptr;
}

// Each container counts one level. With limit 1, "[1]" passes because 0 + 1 is not above 1, while
// "[[1]]" fails when the inner array reaches 1 + 1. Entries beyond the stack room come from the
// default memory resource.
bool deeper_than(const nlohmann::json& root, int limit) {
  // Checked on every event and received frame: the walk's list lives on the stack unless a
  // value is unusually wide or deep.
  std::array<std::byte, 1024> room;
  std::pmr::monotonic_buffer_resource mem(room.data(), room.size());
  std::pmr::vector<std::pair<const nlohmann::json*, int>> todo(&mem);
  todo.reserve(room.size() / sizeof(std::pair<const nlohmann::json*, int>) / 2);
  todo.emplace_back(&root, 0);
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& item : *v)
      if (item.is_structured()) todo.emplace_back(&item, depth + 1);
  }
  return false;
}

// A pointer to an array element stays valid: the next element of that array is added only after
// the nested container is closed and its pointer is popped from stack_.
nlohmann::json* ValueFrame::add(nlohmann::json&& v) {
  nlohmann::json* top = stack_.back();
  if (top->is_array()) {
    auto& arr = top->get_ref<nlohmann::json::array_t&>();
    arr.push_back(std::move(v));
    return &arr.back();
  }
  *slot_ = std::move(v);
  return slot_;
}

bool ValueFrame::scalar(Decoder&, Scalar& s) {
  add(scalar_to_value(s));
  return true;
}

bool ValueFrame::start_object(Decoder&) {
  stack_.push_back(add(nlohmann::json::object()));
  return true;
}

bool ValueFrame::start_array(Decoder&) {
  stack_.push_back(add(nlohmann::json::array()));
  return true;
}

// The object's operator[] returns the existing member for a repeated name, so the later value
// overwrites it.
bool ValueFrame::key(Decoder&, std::string& k) {
  // a repeated member name keeps its last value
  auto& obj = stack_.back()->get_ref<nlohmann::json::object_t&>();
  slot_ = &obj[std::move(k)];
  return true;
}

bool ValueFrame::close(Decoder& d) {
  stack_.pop_back();
  if (stack_.empty()) d.pop();
  return true;
}

}  // namespace zephyn::json
