// What a command takes from its call, declared once at registration: the registry decodes each
// declared value and hands the body what it asked for, so no body repeats that plumbing.
//
//   registry.add_async<&run_page_msg>("page_msg", arg<CursorPageMessageParam, "param">);
//
// The body's parameters are AppData (if it takes it), then one value per declared argument or
// channel in declared order, then the context (if it takes it); the registration does not
// compile otherwise. AppData is looked up first, or where `app_data` stands in the list.
// The first failure is the reply, with the same text the context itself gives.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "context/command_context.h"

namespace zephyn {

// A string literal as a template argument: the keys live in the types, so a registered
// command stays a plain function.
template <std::size_t N>
struct ArgKey {
  char text[N];
  // Implicit, so that a literal names the key.
  consteval ArgKey(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class T, ArgKey Key>
struct ArgSpec {
  using value_type = T;
  static Result<T, std::string> take(const CommandContext& ctx) { return ctx.arg<T>(Key.view()); }
};

template <ArgKey Key>
struct ChannelSpec {
  using value_type = shell::Channel;
  static Result<shell::Channel, std::string> take(const CommandContext& ctx) {
    return ctx.channel(Key.view());
  }
};

struct AppDataSpec {
  using value_type = AppData;
  static Result<AppData, std::string> take(const CommandContext& ctx) { return ctx.app_data(); }
};

// A named argument decoded as T (a std::optional T makes it optional).
template <class T, ArgKey Key>
inline constexpr ArgSpec<T, Key> arg{};
// A channel the page passed under a key.
template <ArgKey Key>
inline constexpr ChannelSpec<Key> channel{};
// Where the AppData lookup stands among the checks, when not first.
inline constexpr AppDataSpec app_data{};

namespace typed_command {

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<std::remove_cvref_t<P>...>;
  static constexpr std::size_t arity = sizeof...(P);
  template <std::size_t I>
  using param = std::tuple_element_t<I, std::tuple<P...>>;
};

template <class Sig>
constexpr bool first_is_app_data() {
  if constexpr (Sig::arity == 0) {
    return false;
  } else {
    return std::is_same_v<std::remove_cvref_t<typename Sig::template param<0>>, AppData>;
  }
}

template <class Sig>
constexpr bool last_is_context() {
  if constexpr (Sig::arity == 0) {
    return false;
  } else {
    return std::is_same_v<std::remove_cvref_t<typename Sig::template param<Sig::arity - 1>>,
                          CommandContext>;
  }
}

// The checks in the order they run: AppData first unless the list places it.
template <bool TakesData, class... Specs>
struct StepsOf {
  static constexpr bool placed = (std::is_same_v<Specs, AppDataSpec> || ...);
  static_assert((std::size_t(std::is_same_v<Specs, AppDataSpec>) + ... + 0) <= 1,
                "app_data is declared twice");
  static_assert(!placed || TakesData, "app_data is declared but the body does not take AppData");
  using type = std::conditional_t<TakesData && !placed, std::tuple<AppDataSpec, Specs...>,
                                  std::tuple<Specs...>>;
};

template <class Tuple, class Spec>
struct Append;
template <class... T, class Spec>
struct Append<std::tuple<T...>, Spec> {
  using type = std::conditional_t<std::is_same_v<Spec, AppDataSpec>, std::tuple<T...>,
                                  std::tuple<T..., typename Spec::value_type>>;
};

// The parameter types a body must have, cv-ref removed.
template <bool TakesData, bool TakesContext, class... Specs>
struct ExpectedParams {
  template <class Acc, class... Rest>
  struct Fold {
    using type = Acc;
  };
  template <class Acc, class S, class... Rest>
  struct Fold<Acc, S, Rest...> {
    using type = typename Fold<typename Append<Acc, S>::type, Rest...>::type;
  };
  using values = typename Fold<std::tuple<>, Specs...>::type;
  using type = decltype(std::tuple_cat(
      std::declval<std::conditional_t<TakesData, std::tuple<AppData>, std::tuple<>>>(),
      std::declval<values>(),
      std::declval<std::conditional_t<TakesContext, std::tuple<CommandContext>, std::tuple<>>>()));
};

template <class Steps>
struct Taken;
template <class... S>
struct Taken<std::tuple<S...>> {
  using type = std::tuple<std::optional<typename S::value_type>...>;
};

// Runs each check in order and stops at the first failure, whose text is returned.
template <class... S>
std::optional<std::string> take_all(const CommandContext& ctx,
                                    std::tuple<std::optional<typename S::value_type>...>& out,
                                    std::tuple<S...>*) {
  std::optional<std::string> error;
  auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using Spec = std::tuple_element_t<I, std::tuple<S...>>;
    auto r = Spec::take(ctx);
    if (!r) {
      error = std::move(r).error();
      return false;
    }
    std::get<I>(out).emplace(std::move(*r));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::index_sequence_for<S...>{});
  return error;
}

// The step indices in the body's parameter order: AppData's first, then the others.
template <class... S>
constexpr auto body_order(std::tuple<S...>*) {
  constexpr std::array<bool, sizeof...(S)> is_data{std::is_same_v<S, AppDataSpec>...};
  std::array<std::size_t, sizeof...(S)> order{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < sizeof...(S); ++i)
    if (is_data[i]) order[n++] = i;
  for (std::size_t i = 0; i < sizeof...(S); ++i)
    if (!is_data[i]) order[n++] = i;
  return order;
}

template <auto Body, class... Specs>
struct Plan {
  using Sig = Signature<decltype(Body)>;
  static constexpr bool takes_data = first_is_app_data<Sig>();
  static constexpr bool takes_context = last_is_context<Sig>();
  using Steps = typename StepsOf<takes_data, Specs...>::type;
  using Values = typename Taken<Steps>::type;
  static constexpr auto order = body_order(static_cast<Steps*>(nullptr));
  static_assert(std::is_same_v<typename Sig::params,
                               typename ExpectedParams<takes_data, takes_context, Specs...>::type>,
                "the body's parameters must be [AppData,] the declared values in their order "
                "[, CommandContext]");

  static std::optional<std::string> take(const CommandContext& ctx, Values& out) {
    return take_all(ctx, out, static_cast<Steps*>(nullptr));
  }

  static auto call(Values& values, CommandContext& ctx) {
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
      if constexpr (takes_context) {
        return Body(std::move(*std::get<order[K]>(values))..., ctx);
      } else {
        return Body(std::move(*std::get<order[K]>(values))...);
      }
    }
    (std::make_index_sequence<order.size()>{});
  }
};

template <auto Body, class... Specs>
CommandResult run_sync(CommandContext& ctx) {
  using P = Plan<Body, Specs...>;
  static_assert(std::is_same_v<typename P::Sig::result, CommandResult>,
                "a synchronous body returns CommandResult");
  if constexpr (P::takes_context) {
    static_assert(std::is_lvalue_reference_v<typename P::Sig::template param<P::Sig::arity - 1>>,
                  "a synchronous body takes the context by reference");
  }
  typename P::Values values;
  if (auto error = P::take(ctx, values)) return Err(std::move(*error));
  return P::call(values, ctx);
}

template <auto Body, class... Specs>
Awaitable<CommandResult> run_async(CommandContext ctx) {
  using P = Plan<Body, Specs...>;
  static_assert(std::is_same_v<typename P::Sig::result, Awaitable<CommandResult>>,
                "an asynchronous body returns Awaitable<CommandResult>");
  // Held here while the body runs, so a body may take its values or the context by reference.
  typename P::Values values;
  if (auto error = P::take(ctx, values)) co_return Err(std::move(*error));
  co_return co_await P::call(values, ctx);
}

// A quick or instant start: values that fail to decode leave the call to the body.
template <class Answer, auto Try, class... Specs>
std::optional<Answer> run_first_try(CommandContext& ctx) {
  using P = Plan<Try, Specs...>;
  static_assert(std::is_same_v<typename P::Sig::result, std::optional<Answer>>,
                "a first try returns std::optional of its answer");
  typename P::Values values;
  if (P::take(ctx, values)) return std::nullopt;
  return P::call(values, ctx);
}

}  // namespace typed_command
}  // namespace zephyn
