// The asynchronous runtime kit in one include: runtime and blocking pool, tasks, locks,
// semaphore, channels, clocks and timers.
#pragma once

#include "base/async_channel.h"
#include "base/async_mutex.h"
#include "base/async_runtime.h"
#include "base/async_rwlock.h"
#include "base/async_semaphore.h"
#include "base/async_task.h"
#include "base/async_timer.h"
#include "base/clock.h"
