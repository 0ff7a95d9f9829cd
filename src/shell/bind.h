// The one way a page call is bound to a plain named function: the arguments it takes are
// declared once at registration, decoded in declared order, and the first that fails is the
// reply. Application commands (context/command_args.h, the source is a CommandContext) and
// module commands (TableModule::on in shell/core_modules.h, the source is a shell::Call) both
// use it:
//
//   registry.add_async<&run_page_msg>("page_msg", arg<CursorPageMessageParam, "param">);
//   table.on<&fs_read_dir>("read_dir", arg<std::string, "path">,
//                          arg<std::optional<ReadDirOptions>, "options">);
//
// A body's parameters are [the source's lead value,] one value per declared argument in
// declared order, [the source itself, by reference]; the registration does not compile
// otherwise. A member function is called on the object given at registration.
//
// An argument declaration is any type with `value_type` and `take(const Source&)` returning a
// Result of it: `arg` and `channel` are the common ones, a module may add its own (one may carry
// state, a pointer to its module say; it is copied into the registration).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shell/ipc.h"

namespace zephyn::bind {

// A string literal as a template argument: the keys live in the types, so a registered
// command stays a plain function.
template <std::size_t N>
struct ArgKey {
  char text[N];
  // Implicit, so that a literal names the key.
  consteval ArgKey(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A named argument decoded as T by the source's `arg<T>(key)` (a std::optional T makes it
// optional).
template <class T, ArgKey Key>
struct ArgSpec {
  using value_type = T;
  template <class Source>
  static auto take(const Source& source) {
    return source.template arg<T>(Key.view());
  }
};

// A channel the page passed under a key, by the source's `channel(key)`.
template <ArgKey Key>
struct ChannelSpec {
  using value_type = shell::Channel;
  template <class Source>
  static auto take(const Source& source) {
    return source.channel(Key.view());
  }
};

// A value given at registration (a module's own state, say), handed to the body in its place.
template <class T>
struct Given {
  using value_type = T;
  T value;
  template <class Source>
  Result<T, std::string> take(const Source&) const {
    return value;
  }
};

template <class T, ArgKey Key>
inline constexpr ArgSpec<T, Key> arg{};
template <class T>
Given<T> given(T value) {
  return {std::move(value)};
}
template <ArgKey Key>
inline constexpr ChannelSpec<Key> channel{};

// The key an argument declaration names; empty for one without a key.
template <class Spec>
struct spec_key {
  static constexpr std::string_view value{};
};
template <class T, ArgKey Key>
struct spec_key<ArgSpec<T, Key>> {
  static constexpr std::string_view value = Key.view();
};
template <ArgKey Key>
struct spec_key<ChannelSpec<Key>> {
  static constexpr std::string_view value = Key.view();
};

// A source without a lead value.
struct NoLead {
  using value_type = void;
};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using result = R;
  using self = void;
  using params = std::tuple<std::remove_cvref_t<P>...>;
  static constexpr std::size_t arity = sizeof...(P);
  template <std::size_t I>
  using param = std::tuple_element_t<I, std::tuple<P...>>;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...)> : Signature<R (*)(P...)> {
  using self = C;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {
  using self = const C;
};

namespace detail {

template <class Sig, class T>
constexpr bool first_is() {
  if constexpr (Sig::arity == 0 || std::is_void_v<T>) {
    return false;
  } else {
    return std::is_same_v<std::remove_cvref_t<typename Sig::template param<0>>, T>;
  }
}

template <class Sig, class T>
constexpr bool last_is() {
  if constexpr (Sig::arity == 0) {
    return false;
  } else {
    return std::is_same_v<std::remove_cvref_t<typename Sig::template param<Sig::arity - 1>>, T>;
  }
}

// The checks in the order they run: the lead first unless the list places it.
template <class Lead, bool TakesLead, class... Specs>
struct StepsOf {
  static constexpr bool placed = (std::is_same_v<Specs, Lead> || ...);
  static_assert((std::size_t(std::is_same_v<Specs, Lead>) + ... + 0) <= 1,
                "the lead value is declared twice");
  static_assert(!placed || TakesLead, "the lead value is declared but the body does not take it");
  using type =
      std::conditional_t<TakesLead && !placed, std::tuple<Lead, Specs...>, std::tuple<Specs...>>;
};

template <class Tuple, class Spec, class Lead>
struct Append;
template <class... T, class Spec, class Lead>
struct Append<std::tuple<T...>, Spec, Lead> {
  using type = std::conditional_t<std::is_same_v<Spec, Lead>, std::tuple<T...>,
                                  std::tuple<T..., typename Spec::value_type>>;
};

// The parameter types a body must have, cv-ref removed.
template <class Lead, bool TakesLead, class Source, bool TakesSource, class... Specs>
struct ExpectedParams {
  template <class Acc, class... Rest>
  struct Fold {
    using type = Acc;
  };
  template <class Acc, class S, class... Rest>
  struct Fold<Acc, S, Rest...> {
    using type = typename Fold<typename Append<Acc, S, Lead>::type, Rest...>::type;
  };
  using values = typename Fold<std::tuple<>, Specs...>::type;
  using lead = std::conditional_t<TakesLead, std::tuple<typename Lead::value_type>, std::tuple<>>;
  using type = decltype(std::tuple_cat(
      std::declval<lead>(), std::declval<values>(),
      std::declval<std::conditional_t<TakesSource, std::tuple<Source>, std::tuple<>>>()));
};

template <class Steps>
struct Taken;
template <class... S>
struct Taken<std::tuple<S...>> {
  using type = std::tuple<std::optional<typename S::value_type>...>;
};

// The step indices in the body's parameter order: the lead's first, then the others.
template <class Lead, class... S>
constexpr auto body_order(std::tuple<S...>*) {
  constexpr std::array<bool, sizeof...(S)> is_lead{std::is_same_v<S, Lead>...};
  std::array<std::size_t, sizeof...(S)> order{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < sizeof...(S); ++i)
    if (is_lead[i]) order[n++] = i;
  for (std::size_t i = 0; i < sizeof...(S); ++i)
    if (!is_lead[i]) order[n++] = i;
  return order;
}

// A declaration's refusal as the source's error: the same type as it stands, else an argument
// refusal made by the error type.
template <class Error, class X>
Error as_error(X&& x) {
  if constexpr (std::is_same_v<std::remove_cvref_t<X>, Error>) {
    return std::forward<X>(x);
  } else {
    return Error::argument_refusal(std::forward<X>(x));
  }
}

}  // namespace detail

// How one body is bound to one source. `Lead` declares the value a body may take first
// (AppData for application commands) or NoLead; `Error` is what a failed step becomes.
template <class Source, class Error, class Lead, auto Body, class... Specs>
struct Plan {
  using Sig = Signature<decltype(Body)>;
  using Self = typename Sig::self;
  static constexpr bool takes_lead = detail::first_is<Sig, typename Lead::value_type>();
  static constexpr bool takes_source = detail::last_is<Sig, Source>();
  using Steps = typename detail::StepsOf<Lead, takes_lead, Specs...>::type;
  using Values = typename detail::Taken<Steps>::type;
  static constexpr auto order = detail::body_order<Lead>(static_cast<Steps*>(nullptr));
  static_assert(std::is_same_v<typename Sig::params,
                               typename detail::ExpectedParams<Lead, takes_lead, Source,
                                                               takes_source, Specs...>::type>,
                "the body's parameters must be [lead,] the declared values in their order "
                "[, source]");

  // Runs each step in order and stops at the first failure, which is returned. `steps` holds
  // the declarations (those without state may be made on the spot: Steps{}).
  static std::optional<Error> take(const Source& source, const Steps& steps, Values& out) {
    std::optional<Error> error;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      auto r = std::get<I>(steps).take(source);
      if (!r) {
        error.emplace(detail::as_error<Error>(std::move(r).error()));
        return false;
      }
      std::get<I>(out).emplace(std::move(*r));
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>((one(std::integral_constant<std::size_t, I>{}) && ...));
    }
    (std::make_index_sequence<std::tuple_size_v<Steps>>{});
    return error;
  }
  static std::optional<Error> take(const Source& source, Values& out) {
    return take(source, Steps{}, out);
  }

  // Calls the body with the values taken (moved in) and the source; `self` is the object of a
  // member function, else unused.
  static decltype(auto) call(Values& values, Source& source, Self* self = nullptr) {
    return [&]<std::size_t... K>(std::index_sequence<K...>)->decltype(auto) {
      auto run = [&](auto&&... a) -> decltype(auto) {
        if constexpr (std::is_void_v<Self>) {
          return Body(std::forward<decltype(a)>(a)...);
        } else {
          return std::invoke(Body, self, std::forward<decltype(a)>(a)...);
        }
      };
      if constexpr (takes_source) {
        return run(std::move(*std::get<order[K]>(values))..., source);
      } else {
        return run(std::move(*std::get<order[K]>(values))...);
      }
    }
    (std::make_index_sequence<order.size()>{});
  }
};

}  // namespace zephyn::bind
