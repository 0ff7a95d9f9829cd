// Driving coroutines from a test's own thread: run what is ready on a driven io_context, or
// run one coroutine on a runtime and wait for what it returns.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async.h"

namespace zephyn::testing {

// Runs every handler that is ready now, and those they make ready, on this thread.
inline void drain(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// Runs `aw` on `ex` and waits on this thread for its result (or its exception).
template <class T>
T block_on(boost::asio::any_io_executor ex, Awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(aw), boost::asio::use_future).get();
  } else {
    // use_future needs a default-constructible result; Result<T, E> is not.
    auto wrap = [](Awaitable<T> a) -> Awaitable<std::optional<T>> { co_return co_await std::move(a); };
    return std::move(*boost::asio::co_spawn(ex, wrap(std::move(aw)), boost::asio::use_future).get());
  }
}

}  // namespace zephyn::testing
