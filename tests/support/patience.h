// How long a test waits for a condition before it takes it for a hang and fails. A wait ends as
// soon as its condition holds, so this is no measure of speed: it is set for a machine that a
// parallel sanitizer run saturates, where a step taking under a second alone can take a minute.
#pragma once

#include <chrono>

namespace zephyn::testing {

inline constexpr std::chrono::seconds kPatience{120};

}  // namespace zephyn::testing
