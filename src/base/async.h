// The asynchronous runtime kit in one include: runtime and blocking pool, tasks, locks,
// semaphore, channels, clocks and timers.
//
// Pitfalls worth knowing when writing coroutines against it (GCC 12, Asio 1.81):
// - A lambda with captures that is itself a coroutine keeps its captures in the closure,
//   not in the frame: the closure must outlive the coroutine. Spawn free functions (or
//   member functions) that take what they need as parameters instead.
// - GCC 12 breaks a temporary built by aggregate initialisation inside a co_await
//   expression: a lambda capturing by value, a brace-initialised struct, or something
//   made from one (`co_await blocking([s] {...})`, `co_await save(Row{id, name})`,
//   `co_await run(std::function<int()>([s] {...}))`). It relocates the temporary bitwise
//   and destroys it twice. Name it first, then move it in:
//   `auto work = [s] {...}; co_await blocking(std::move(work));`. A lambda capturing only
//   by reference (`[&]`) and plain prvalues such as `std::string("x")` are unaffected.
// - Racing recv() of a Channel in operator|| or with_timeout can lose the item taken
//   by the losing side; race Receiver::ready(), or use select_recv().
// - Locks are not re-entrant; keep the lock order the callers agreed on.
#pragma once

#include "base/async_channel.h"
#include "base/async_mutex.h"
#include "base/async_runtime.h"
#include "base/async_rwlock.h"
#include "base/async_semaphore.h"
#include "base/async_task.h"
#include "base/async_timer.h"
#include "base/clock.h"
