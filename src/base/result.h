// Result<T, E>: a value or an error, the way every lower layer reports failure.
// A small stand-in for std::expected, which our C++20 toolchain lacks.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zephyn {

template <class E>
struct Unexpected {
  E error;
};

// The error type is decayed: Err("x") yields Unexpected<const char*>, which a Result with a
// std::string error converts.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // T is built from anything it accepts. The exclusions leave copies of Result and plain T to the
  // constructors above.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> e)
      : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the Result holds an error, so check ok() first.
  // error() on a value throws the same way.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // The value is copied when ok(); otherwise a T is built from fallback.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  // Index 0 holds the value and index 1 the error; ok() tests the index.
  std::variant<T, E> v_;
};

// A default-constructed Result is ok: success is an empty optional.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G> e) : e_(E(std::move(e.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  // This dereferences the optional, so call it only when ok() is false.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// Ok() for Result<void, E>.
struct OkTag {};
inline constexpr OkTag Ok{};

}  // namespace zephyn
