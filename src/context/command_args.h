// What a command takes from its call, declared once at registration: the registry decodes each
// declared value and hands the body what it asked for, so no body repeats that plumbing. The
// binding itself is shell/bind.h, which module commands share.
//
//   registry.add_async<&run_page_msg>("page_msg", arg<CursorPageMessageParam, "param">);
//
// The body's parameters are AppData (if it takes it), then one value per declared argument or
// channel in declared order, then the context (if it takes it); the registration does not
// compile otherwise. AppData is looked up first, or where `app_data` stands in the list.
// The first failure is the reply, with the same text the context itself gives.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "context/command_context.h"
#include "shell/bind.h"

namespace zephyn {

using bind::ArgKey;
using bind::ArgSpec;
using bind::ChannelSpec;

struct AppDataSpec {
  using value_type = AppData;
  static Result<AppData, std::string> take(const CommandContext& ctx) { return ctx.app_data(); }
};

// A named argument decoded as T (a std::optional T makes it optional).
using bind::arg;
// A channel the page passed under a key.
using bind::channel;
// Where the AppData lookup stands among the checks, when not first.
inline constexpr AppDataSpec app_data{};

namespace typed_command {

// A command body bound to its context: AppData is the lead value, the context the source.
template <auto Body, class... Specs>
using Plan = bind::Plan<CommandContext, std::string, AppDataSpec, Body, Specs...>;

template <auto Body, class... Specs>
CommandResult run_sync(CommandContext& ctx) {
  using P = Plan<Body, Specs...>;
  static_assert(std::is_same_v<typename P::Sig::result, CommandResult>,
                "a synchronous body returns CommandResult");
  if constexpr (P::takes_source) {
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
