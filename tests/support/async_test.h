// Driving coroutines from a test's own thread: run what is ready on a driven io_context, or
// start one coroutine on a runtime and wait for what it returns.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async.h"

namespace zephyn::testing {

// Runs every handler that is ready now, and those they make ready, on this thread.
inline void drain(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

namespace detail {
template <class T>
Awaitable<void> fulfil(Awaitable<T> aw, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(aw));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts `aw` on `ex`; the future holds its result (or its exception) once it has finished.
// Unlike asio's use_future, any result type will do, Result<T, E> included.
template <class T>
std::future<T> start_on(boost::asio::any_io_executor ex, Awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  boost::asio::co_spawn(ex, detail::fulfil(std::move(aw), std::move(promise)),
                        boost::asio::detached);
  return future;
}

// Runs `aw` on `ex` and waits on this thread for its result (or its exception).
template <class T>
T block_on(boost::asio::any_io_executor ex, Awaitable<T> aw) {
  return start_on(std::move(ex), std::move(aw)).get();
}

}  // namespace zephyn::testing
